#include "platform/system/tick_count.hpp"

#include <time.h>

namespace qv::platform {

std::uint64_t tick_count_ms() {
    timespec now{};
    // CLOCK_MONOTONIC cannot fail with a valid clock id and address.
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace qv::platform
