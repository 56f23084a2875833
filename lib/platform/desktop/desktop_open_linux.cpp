/*
 * Starts xdg-open detached for a target; empty or dash-led targets, and a start that throws, give
 * false.
 */
#include "platform/desktop/desktop_open.hpp"

#include "platform/system/process_start.hpp"

#include <exception>

namespace qv::platform {

bool open_with_preferred_program(const std::string& target) {
    if (target.empty() || target.front() == '-') {
        return false;
    }
    try {
        start_detached_process("xdg-open", {target});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace qv::platform
