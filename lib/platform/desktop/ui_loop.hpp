#pragma once
// The parts of a UI thread's loop that every desktop back end shares: the queue
// that other threads post work into, and the table of periodic timers.

#include "platform/desktop/desktop.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace qv::platform {

class UiQueue {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // False once closed: `work` is then destroyed before this returns. `was_empty`
    // tells a back end that has to wake its loop when the first item arrives.
    bool push(UiWork work, bool* was_empty = nullptr);

    // Everything queued now, oldest first.
    std::deque<UiWork> take();

    // Later pushes fail; waiting stops.
    void close();
    bool closed() const;

    // Until work is queued, the queue is closed or `deadline` passes.
    void wait(std::optional<TimePoint> deadline);

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<UiWork> work_;
    bool closed_ = false;
};

// Periodic timers against a clock the owner reads: the monotonic clock or a
// test's fake one. UI thread only.
class TimerTable {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    TimerId add(Duration period, std::function<void()> tick, TimePoint now);
    // False when there is no such timer.
    bool remove(TimerId timer);
    bool empty() const { return timers_.empty(); }

    std::optional<TimePoint> next_due() const;

    // Calls every timer due at `now` once and schedules its next tick one period
    // later. A tick may add or remove timers, its own included.
    void run_due(TimePoint now);

private:
    struct Timer {
        Duration period;
        TimePoint due;
        std::shared_ptr<std::function<void()>> tick;
    };

    std::map<TimerId, Timer> timers_;
    TimerId next_id_ = 1;
};

// A desktop whose UI thread is the one that calls run(): it serves posted work
// and timers until quit(). A back end adds what a person sees, or answers "no".
class LoopDesktop : public Desktop {
public:
    bool post(UiWork work) override;
    void run() override;
    void quit() override;
    std::optional<TimerId> start_timer(std::chrono::milliseconds period,
                                       std::function<void()> tick) override;
    void stop_timer(TimerId timer) override;

private:
    UiQueue queue_;
    TimerTable timers_;  // UI thread
};

}  // namespace qv::platform
