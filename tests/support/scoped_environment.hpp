#pragma once
// Sets or clears an environment variable for the owner's lifetime and restores
// the earlier state afterwards. Tests that use it must not start threads that
// read the environment meanwhile.

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

namespace qv::test {

class ScopedEnvironment {
public:
    // Clears the variable when no value is given; "" sets it to the empty text.
    ScopedEnvironment(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) {
            previous_ = old;
        }
        apply(value);
    }
    ~ScopedEnvironment() { apply(previous_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace qv::test
