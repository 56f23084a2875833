/*
 * Tests wait_for_descriptor on a connected Unix socket pair. It returns true once the descriptor
 * is ready for the asked event, and false with error left clear when the deadline passes. For a
 * descriptor poll marks invalid it returns true at once. ConnectedPair makes a fresh pair for each
 * test and closes whichever end is still open.
 */
#include "platform/system/descriptor_wait.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ConnectedPair : public ::testing::Test {
protected:
    void SetUp() override {
        // SOCK_CLOEXEC keeps these sockets out of any program started in the meantime.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0);
    }
    void TearDown() override {
        // An end set to -1 has already been closed by the test and is skipped.
        for (const int end : ends_) {
            if (end >= 0) {
                ::close(end);
            }
        }
    }
    int ends_[2] = {-1, -1};
};

TEST_F(ConnectedPair, WaitEndsAtTheDeadlineAndNotBefore) {
    std::error_code error;
    const auto start = Clock::now();
    // Nothing has been written to the other end, so the wait must run all the way to the deadline.
    EXPECT_FALSE(wait_for_descriptor(ends_[0], DescriptorEvent::readable, start + 150ms, error));
    const auto waited = Clock::now() - start;
    EXPECT_FALSE(error);
    EXPECT_GE(waited, 150ms);
    // The upper bound only catches a wait that ignores its deadline. It is loose so that a slow
    // machine still passes.
    EXPECT_LT(waited, 2s);

    // A deadline already past looks once and does not wait.
    const auto again = Clock::now();
    EXPECT_FALSE(wait_for_descriptor(ends_[0], DescriptorEvent::readable, again - 1s, error));
    EXPECT_LT(Clock::now() - again, 100ms);
}

TEST_F(ConnectedPair, ReadyAtOnceWhenDataOrTheEndArrives) {
    std::error_code error;
    // A fresh socket has buffer room, so writable is ready even with a deadline of now.
    EXPECT_TRUE(wait_for_descriptor(ends_[0], DescriptorEvent::writable, Clock::now(), error));

    // The write comes after the wait has begun, so readiness must be noticed during the wait and
    // not only on entry.
    std::thread writer([this] {
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(::write(ends_[1], "x", 1), 1);
    });
    const auto start = Clock::now();
    EXPECT_TRUE(wait_for_descriptor(ends_[0], DescriptorEvent::readable, start + 30s, error));
    EXPECT_LT(Clock::now() - start, 5s);
    writer.join();

    char byte = 0;
    ASSERT_EQ(::read(ends_[0], &byte, 1), 1);
    ::close(ends_[1]);
    ends_[1] = -1;
    // With the only byte already read, closing the peer makes the end readable again for end of
    // stream.
    EXPECT_TRUE(
        wait_for_descriptor(ends_[0], DescriptorEvent::readable, Clock::now() + 30s, error));
    EXPECT_FALSE(error);
}

TEST(DescriptorWait, InvalidDescriptorIsReadyForTheNextCallToReport) {
    // poll() marks a closed descriptor POLLNVAL: the caller's next call fails
    // with EBADF and says so, rather than the wait hiding it until the deadline.
    std::error_code error;
    const auto start = Clock::now();
    // A descriptor number this high is taken to be unopened in the test process.
    EXPECT_TRUE(wait_for_descriptor(1 << 20, DescriptorEvent::readable, start + 30s, error));
    EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace qv::platform
