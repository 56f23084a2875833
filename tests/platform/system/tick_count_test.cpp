/*
 * Checks that the millisecond tick count rises at least as far as a 120 ms sleep, and no further
 * than a steady clock read around the same interval.
 */
#include "platform/system/tick_count.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(TickCount, CountsElapsedMilliseconds) {
    const auto wall_start = std::chrono::steady_clock::now();
    const std::uint64_t start = qv::platform::tick_count_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const std::uint64_t elapsed = qv::platform::tick_count_ms() - start;
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - wall_start);
    EXPECT_GE(elapsed, 120u);
    // The extra millisecond allows for the two clocks being cut to whole milliseconds at different
    // moments.
    EXPECT_LE(elapsed, static_cast<std::uint64_t>(wall.count()) + 1);
}

}  // namespace
