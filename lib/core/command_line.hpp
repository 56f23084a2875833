#pragma once
// The process's arguments as UTF-8 texts, program path first, with the lookups
// the entry point and the run sequence make. Lookups never fail: an absent
// option gives false or the empty text.

#include <string>
#include <vector>

namespace qv {

class CommandLineArguments {
public:
    // The arguments this process was started with; an ill-formed character is
    // dropped, and arguments that cannot be read leave the list empty.
    CommandLineArguments();

    // The given arguments as they are, without conversion.
    CommandLineArguments(int count, char** arguments);

    const std::vector<std::string>& arguments() const { return arguments_; }

    // Some argument equals the option exactly (whole argument, case-sensitive).
    bool has_option(const std::string& option) const;

    // The argument after the first one equal to the option; empty when there is
    // no such argument or it is the last one.
    std::string option_value(const std::string& option) const;

    // The first argument, the program path included, that begins with the
    // prefix; empty when none does.
    std::string find_with_prefix(const std::string& prefix) const;

    bool has_prefix(const std::string& prefix) const;

private:
    std::vector<std::string> arguments_;
};

}  // namespace qv
