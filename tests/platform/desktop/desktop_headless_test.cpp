/*
 * Tests the headless desktop: its loop runs on a thread of its own, posted work and timers run
 * there, and everything that would need a person is refused. The fixture starts run() on a new
 * thread in SetUp, recording that thread's id first. TearDown calls quit and joins the thread, so
 * every test must leave ui_thread_ joinable. on_ui_thread posts a packaged task and waits up to
 * five seconds for its value, which lets a test call desktop methods and read state that belongs
 * to the loop's thread.
 */
#include "platform/desktop/desktop.hpp"

#include "platform/system/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs the desktop's loop on a thread of its own, which is its UI thread.
class HeadlessLoop : public testing::Test {
protected:
    void SetUp() override {
        ui_thread_ = std::thread([this] {
            // The id is stored before run starts, so any posted work that has run proves the id is
            // already set.
            ui_thread_id_ = qv::platform::current_thread_id();
            desktop_->run();
            // Set after run returns, which lets a test confirm that quit ended the loop.
            run_returned_ = true;
        });
    }
    void TearDown() override {
        desktop_->quit();
        ui_thread_.join();
    }

    // Runs `call` on the UI thread and waits for its result.
    template <class Call>
    auto on_ui_thread(Call call) {
        // The posted lambda takes the task by reference, and the wait below is what keeps it in
        // scope while the loop runs it.
        std::packaged_task<decltype(call())()> task(call);
        auto result = task.get_future();
        EXPECT_TRUE(desktop_->post([&task] { task(); }));
        EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
        return result.get();
    }

    std::unique_ptr<qv::platform::Desktop> desktop_ = qv::platform::make_headless_desktop();
    std::thread ui_thread_;
    // Atomic because it is written on the UI thread and read from the test thread.
    std::atomic<unsigned long> ui_thread_id_{0};
    std::atomic<bool> run_returned_{false};
};

TEST_F(HeadlessLoop, PostedWorkRunsOnTheUiThreadInOrder) {
    std::vector<int> order;
    std::promise<unsigned long> ran_on;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(desktop_->post([&order, i] { order.push_back(i); }));
    }
    // Posted last, so once its value arrives the three earlier posts have run.
    ASSERT_TRUE(desktop_->post([&] { ran_on.set_value(qv::platform::current_thread_id()); }));
    auto thread = ran_on.get_future();
    ASSERT_EQ(thread.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(thread.get(), ui_thread_id_.load());
    EXPECT_NE(ui_thread_id_.load(), qv::platform::current_thread_id());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// What queued work holds (a promise a server thread waits on) is released when
// the loop ends or a post is refused, never kept until a time limit runs out.
TEST_F(HeadlessLoop, QuitReleasesQueuedWorkAndRefusesLaterPosts) {
    std::promise<void> blocked;
    std::promise<void> release;
    auto released = release.get_future().share();
    // This work holds the UI thread until release is set, so the next post is still queued when
    // quit is called.
    ASSERT_TRUE(desktop_->post([&] {
        blocked.set_value();
        released.wait();
    }));
    blocked.get_future().wait();

    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    bool ran = false;
    // The queued work owns the only reference to held. watch expiring shows that the queue dropped
    // the work without running it.
    ASSERT_TRUE(desktop_->post([held = std::move(held), &ran] { ran = true; }));
    desktop_->quit();
    release.set_value();
    ui_thread_.join();
    // The fixture's thread is already joined, so a finished thread takes its place and TearDown
    // can join again.
    ui_thread_ = std::thread([] {});
    EXPECT_TRUE(run_returned_);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());

    auto refused = std::make_shared<int>(0);
    watch = refused;
    // After quit, post returns false, and its callable, with the reference it held, is destroyed
    // at once.
    EXPECT_FALSE(desktop_->post([refused = std::move(refused)] {}));
    EXPECT_TRUE(watch.expired());
}

TEST_F(HeadlessLoop, TimersTickUntilStoppedAndMayStopThemselves) {
    std::atomic<int> ticks{0};
    std::promise<void> stopped_itself;
    // start_timer is called on the UI thread. Its ticks are counted in an atomic that the test
    // thread reads.
    const auto timer = on_ui_thread([&] { return desktop_->start_timer(10ms, [&] { ++ticks; }); });
    ASSERT_TRUE(timer);
    std::optional<qv::platform::TimerId> self;
    int self_ticks = 0;
    on_ui_thread([&] {
        // This timer stops itself from within its own third tick. self_ticks is a plain int, so it
        // is read later through on_ui_thread.
        self = desktop_->start_timer(5ms, [&] {
            if (++self_ticks == 3) {
                desktop_->stop_timer(*self);
                stopped_itself.set_value();
            }
        });
        return 0;
    });
    ASSERT_EQ(stopped_itself.get_future().wait_for(5s), std::future_status::ready);
    const auto started = std::chrono::steady_clock::now();
    // Waits up to five seconds for five ticks of the 10ms timer.
    while (ticks < 5 && std::chrono::steady_clock::now() - started < 5s) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(ticks, 5);
    on_ui_thread([&] {
        desktop_->stop_timer(*timer);
        return 0;
    });
    const int after_stop = ticks;
    // Fifty milliseconds is five periods of the stopped timer, and no tick may arrive in them.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ticks, after_stop);
    EXPECT_EQ(on_ui_thread([&] { return self_ticks; }), 3);
}

TEST_F(HeadlessLoop, NothingThatNeedsAPersonIsShown) {
    const bool refused = on_ui_thread([&] {
        qv::platform::ChoiceDialogEvents events;
        // The checks are joined with &&, so a call that is not refused skips the ones after it.
        return desktop_->create_tray_icon({}) == nullptr &&
               desktop_->show_choice_dialog({}, events) == nullptr &&
               desktop_->show_device_picker({}) == nullptr && !desktop_->notify({}) &&
               !desktop_->open("http://127.0.0.1/");
    });
    EXPECT_TRUE(refused);
}

TEST_F(HeadlessLoop, AnExceptionFromWorkGoesToTheHandlerAndTheLoopGoesOn) {
    std::promise<void> reported;
    std::promise<void> next_ran;
    ASSERT_TRUE(desktop_->post([&] {
        // The handler is set from the UI thread before the throwing work is posted.
        desktop_->set_exception_handler([&](std::exception_ptr) { reported.set_value(); });
    }));
    ASSERT_TRUE(desktop_->post([] { throw std::runtime_error("broken work"); }));
    // Runs only if the loop survived the exception thrown by the work before it.
    ASSERT_TRUE(desktop_->post([&] { next_ran.set_value(); }));
    EXPECT_EQ(reported.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(next_ran.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
