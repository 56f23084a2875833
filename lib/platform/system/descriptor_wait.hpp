#pragma once
// Waiting for one descriptor to become ready, until a deadline: the one wait
// that synchronous steps on a socket (a proxy's handshake, a TLS closing
// exchange) use, so that a peer that never answers cannot hold a thread.

#include <chrono>
#include <system_error>

namespace qv::platform {

enum class DescriptorEvent { readable, writable };

using Deadline = std::chrono::steady_clock::time_point;

// Waits until `descriptor` is ready for `event` (a closed or failed connection
// counts as ready: the next call on it tells what happened) or `deadline`
// passes. True when ready; false at the deadline; false with `error` set when
// the wait itself failed. Interruptions by signals do not end the wait. A
// deadline already past still checks once, without waiting.
bool wait_for_descriptor(int descriptor, DescriptorEvent event, Deadline deadline,
                         std::error_code& error);

}  // namespace qv::platform
