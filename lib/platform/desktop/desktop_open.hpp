#pragma once
// Opening a link or a folder the way the user's desktop does.

#include <string>

namespace qv::platform {

// Starts xdg-open with the target and does not wait for it; false when it could
// not be started. Targets that xdg-open would read as an option are refused.
bool open_with_preferred_program(const std::string& target);

}  // namespace qv::platform
