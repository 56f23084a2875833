/*
 * Tests RecordingDesktop, a desktop whose clock moves only when advance is called. It records
 * events, fails chosen calls on request, and lets a test answer dialogs by script or by pressing
 * buttons.
 */
#include "platform/desktop/desktop_recording.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv::platform::RecordingDesktop;

TEST(RecordingDesktop, TimersTickOnTheFakeClockAtTheirOwnTimes) {
    RecordingDesktop desktop;
    std::vector<long> ticks;
    desktop.advance(5ms);
    // Started at 5ms with a 70ms period, the timer fires at 75, 145, 215 and 285. The next firing,
    // at 355, lies past the 305ms reached.
    const auto timer = desktop.start_timer(70ms, [&] { ticks.push_back(desktop.now().count()); });
    ASSERT_TRUE(timer);
    desktop.advance(300ms);
    EXPECT_EQ(ticks, (std::vector<long>{75, 145, 215, 285}));
    EXPECT_EQ(desktop.now(), 305ms);
    desktop.stop_timer(*timer);
    desktop.advance(1s);
    EXPECT_EQ(ticks.size(), 4u);
}

TEST(RecordingDesktop, InjectedFailuresFailOnlyTheNextCalls) {
    RecordingDesktop desktop;
    // Each fail call arms one failure for the next call of that kind only, as the second post and
    // the second start_timer succeeding show.
    desktop.fail(RecordingDesktop::Call::post);
    desktop.fail(RecordingDesktop::Call::timer);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    EXPECT_FALSE(desktop.post([held = std::move(held)] {}));
    // The refused post has already dropped its callable and the reference it held.
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(desktop.post([] {}));
    EXPECT_FALSE(desktop.start_timer(70ms, [] {}));
    EXPECT_TRUE(desktop.start_timer(70ms, [] {}));
    EXPECT_EQ(desktop.events("post.failed").size(), 1u);
    EXPECT_EQ(desktop.events("timer.fail").size(), 1u);
}

TEST(RecordingDesktop, ScriptedAndManualAnswersReachOnlyOpenDialogs) {
    RecordingDesktop desktop;
    std::vector<std::string> heard;
    const auto events = [&heard](const std::string& name) {
        return qv::platform::ChoiceDialogEvents{
            [&heard, name](std::optional<std::size_t> selected) {
                heard.push_back(name + " send " + std::to_string(selected.value_or(99)));
            },
            [&heard, name] { heard.push_back(name + " cancel"); }};
    };
    // The scripted answer sends selection 1 to the next dialog shown, which is first, so second
    // gets no answer.
    desktop.answer_next_dialog({true, 1});
    auto first = desktop.show_choice_dialog({"first", "", {"a", "b"}, {}}, events("first"));
    auto second = desktop.show_choice_dialog({"second", "", {"a"}, {}}, events("second"));
    desktop.run_pending();
    // Dialogs are numbered from 1 in the order shown, and sending an answer leaves first open.
    EXPECT_EQ(desktop.open_dialogs(), (std::vector<int>{1, 2}));
    EXPECT_EQ(desktop.dialog_spec(2).title, "second");

    // Dropping second's handle closes dialog 2, so the cancel pressed on it reaches nobody, while
    // first hears its cancel and stays listed.
    second.reset();
    desktop.press_cancel(2);
    desktop.press_cancel(1);
    desktop.run_pending();
    EXPECT_EQ(heard, (std::vector<std::string>{"first send 1", "first cancel"}));
    EXPECT_EQ(desktop.open_dialogs(), (std::vector<int>{1}));
}

}  // namespace
