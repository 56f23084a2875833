/*
 * Checks that BusyAnimation, told when calls begin and end, plays frames on a desktop timer 70 ms
 * apart and stops only after a whole cycle has played, ending on frame 0. The fixture records
 * every frame the animation hands to its callback, together with the recording desktop's fake
 * clock. frames() strips the times and cycles(n) builds the expected order. Time moves only when a
 * test calls desktop_.advance. The desktop's event log shows which timer starts and posts
 * happened, and on which thread.
 */
#include "ui/busy_animation.hpp"

#include "platform/desktop/desktop_recording.hpp"
#include "platform/system/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv::platform::RecordingDesktop;
using tevrin::BusyAnimation;

// One frame as the callback reported it: the index shown and the fake-clock milliseconds at which
// it arrived.
struct Shown {
    std::size_t frame;
    long at;  // ms on the desktop's clock

    bool operator==(const Shown&) const = default;
};

class BusyAnimationTest : public testing::Test {
protected:
    std::vector<std::size_t> frames() const {
        std::vector<std::size_t> only;
        for (const Shown& shown : shown_) {
            only.push_back(shown.frame);
        }
        return only;
    }

    // Builds n cycles of the expected sequence. A cycle runs 1, 2, … up to kFrames − 1 and then
    // ends on 0 through the modulo; with kFrames = 4 it would be 1, 2, 3, 0.
    static std::vector<std::size_t> cycles(int count) {
        std::vector<std::size_t> expected;
        for (int cycle = 0; cycle < count; ++cycle) {
            for (std::size_t frame = 1; frame <= BusyAnimation::kFrames; ++frame) {
                expected.push_back(frame % BusyAnimation::kFrames);
            }
        }
        return expected;
    }

    RecordingDesktop desktop_;
    std::vector<Shown> shown_;
    // Declared after desktop_ and shown_ so both exist before the animation is built, and its
    // callback can use them from the first frame on.
    BusyAnimation animation_{
        desktop_, [this](std::size_t frame) {
            shown_.push_back({frame, static_cast<long>(desktop_.now().count())});
        }};
};

TEST_F(BusyAnimationTest, OneShortCallPlaysOneWholeCycle70MsApartAndStopsOnTheIdleIcon) {
    animation_.call_began();
    animation_.call_ended();
    desktop_.advance(10s);
    EXPECT_EQ(frames(), cycles(1));
    // The first frame comes one interval after the call began, not at once, so frame i lands at 70
    // × (i + 1) ms.
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        EXPECT_EQ(shown_[i].at, static_cast<long>(70 * (i + 1)));
    }
    EXPECT_FALSE(desktop_.timer_running());
    // Exactly one timer start: the cycle runs on one timer, which is not restarted for each frame.
    EXPECT_EQ(desktop_.events("timer.start").size(), 1u);
}

TEST_F(BusyAnimationTest, OverlappingCallsKeepItRunningUntilTheLastOneEnds) {
    animation_.call_began();
    desktop_.advance(1s);
    animation_.call_began();
    animation_.call_ended();
    desktop_.advance(2s);  // the second call still runs
    EXPECT_TRUE(desktop_.timer_running());
    animation_.call_ended();
    desktop_.advance(10s);
    EXPECT_FALSE(desktop_.timer_running());
    // However long the overlap lasted, the animation only ever stops after a whole cycle, so the
    // count of frames shown must be a multiple of kFrames.
    ASSERT_EQ(shown_.size() % BusyAnimation::kFrames, 0u);
    EXPECT_EQ(frames(), cycles(static_cast<int>(shown_.size() / BusyAnimation::kFrames)));
    // The second call_began, made while the timer already runs, must not start another timer.
    EXPECT_EQ(desktop_.events("timer.start").size(), 1u);
}

TEST_F(BusyAnimationTest, ACallRunningAtTheEndOfACycleRunsTheNextOneAtOnce) {
    animation_.call_began();
    animation_.call_ended();
    desktop_.advance(70ms * 22);
    animation_.call_began();  // still running when frame 0 comes
    desktop_.advance(70ms * 3);
    animation_.call_ended();
    desktop_.advance(10s);
    EXPECT_EQ(frames(), cycles(2));
    // The call begins at 70 × 22 ms and ends at 70 × 25 ms, so it is still running when frame 0
    // arrives at 70 × 24 ms. That makes the second cycle follow without a gap, and its last frame
    // lands at 70 × 48 ms.
    EXPECT_EQ(shown_.back().at, 70 * 48);
}

TEST_F(BusyAnimationTest, AFailedTimerIsNoTimerAndTheNextCallStartsOne) {
    desktop_.fail(RecordingDesktop::Call::timer);
    animation_.call_began();
    animation_.call_ended();
    // The failed start must leave the animation knowing that no timer runs; otherwise the next
    // call would wait for frames that never come.
    desktop_.advance(5s);
    EXPECT_TRUE(shown_.empty());

    animation_.call_began();
    animation_.call_ended();
    desktop_.advance(5s);
    EXPECT_EQ(frames(), cycles(1));
}

TEST_F(BusyAnimationTest, CallsFromServerThreadsAreHandedToTheUiThread) {
    std::thread server([this] {
        animation_.call_began();
        animation_.call_ended();
    });
    server.join();
    // call_began and call_ended on another thread only post work. The timer starts later, when
    // advance runs the posted work on this thread.
    EXPECT_EQ(desktop_.events("timer.start").size(), 0u);  // nothing touched off the UI thread
    desktop_.advance(5s);
    const auto ui_thread = qv::platform::current_thread_id();
    // The test thread acts as the UI thread: the posts must come from the server thread, and every
    // other desktop event must come from this one.
    for (const auto& event : desktop_.events()) {
        if (event.what == "post") {
            EXPECT_NE(event.thread, ui_thread);
        } else {
            EXPECT_EQ(event.thread, ui_thread) << event.what;
        }
    }
    EXPECT_EQ(frames(), cycles(1));
}

}  // namespace
