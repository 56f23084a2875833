#pragma once
// A count of milliseconds that only ever goes forward: changes of the wall clock
// do not move it, so waits measured with it keep their length.

#include <cstdint>

namespace qv::platform {

// Milliseconds since an arbitrary moment before the process started.
std::uint64_t tick_count_ms();

}  // namespace qv::platform
