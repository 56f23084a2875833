/*
 * Waits for readiness with poll, recomputing the timeout from the steady-clock deadline on each
 * pass so signals and early poll returns neither stretch nor cut the wait.
 */
#include "platform/system/descriptor_wait.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace qv::platform {

bool wait_for_descriptor(int descriptor, DescriptorEvent event, Deadline deadline,
                         std::error_code& error) {
    error.clear();
    const short events = event == DescriptorEvent::readable ? POLLIN : POLLOUT;
    for (;;) {
        // Rounded up, so that a wait never ends just before its deadline and
        // spins through zero-length polls.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A past deadline clamps to 0, so poll checks once without waiting; a very distant one is
        // capped at the int maximum and the loop carries on.
        const auto timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
            remaining.count(), 0, std::numeric_limits<int>::max()));
        pollfd wait{descriptor, events, 0};
        const int ready = ::poll(&wait, 1, timeout);
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            // Poll may return before the deadline, as when the timeout was capped; then the loop
            // polls again for what remains.
            if (timeout == 0 || std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            continue;
        }
        // EINTR falls through to another pass with a freshly computed timeout.
        if (errno != EINTR) {
            error.assign(errno, std::system_category());
            return false;
        }
    }
}

}  // namespace qv::platform
