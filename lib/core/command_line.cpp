/*
 * Holds the argument list, filled once by a constructor, and answers each lookup with a linear
 * scan over it.
 */
#include "core/command_line.hpp"

#include "platform/system/command_line.hpp"

#include <algorithm>

namespace qv {
namespace {

// An argument shorter than the prefix compares unequal and never matches; an empty prefix matches
// every argument, so find_with_prefix("") returns the program path.
bool begins_with(const std::string& argument, const std::string& prefix) {
    return argument.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

CommandLineArguments::CommandLineArguments() : arguments_(platform::process_arguments()) {}

CommandLineArguments::CommandLineArguments(int count, char** arguments) {
    // Stops at `count`, at a null array or at the first null entry, whichever comes first; a null
    // array gives an empty list.
    for (int i = 0; i < count && arguments != nullptr && arguments[i] != nullptr; ++i) {
        arguments_.emplace_back(arguments[i]);
    }
}

bool CommandLineArguments::has_option(const std::string& option) const {
    return std::find(arguments_.begin(), arguments_.end(), option) != arguments_.end();
}

std::string CommandLineArguments::option_value(const std::string& option) const {
    const auto found = std::find(arguments_.begin(), arguments_.end(), option);
    // Only the first match counts, and the next argument is returned even when it is an option
    // itself: for "prog --a --b", option_value("--a") gives "--b".
    if (found == arguments_.end() || std::next(found) == arguments_.end()) {
        return {};
    }
    return *std::next(found);
}

std::string CommandLineArguments::find_with_prefix(const std::string& prefix) const {
    const auto found = std::find_if(arguments_.begin(), arguments_.end(),
                                    [&](const std::string& a) { return begins_with(a, prefix); });
    return found == arguments_.end() ? std::string() : *found;
}

bool CommandLineArguments::has_prefix(const std::string& prefix) const {
    return std::any_of(arguments_.begin(), arguments_.end(),
                       [&](const std::string& a) { return begins_with(a, prefix); });
}

}  // namespace qv
