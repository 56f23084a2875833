#include "platform/desktop/ui_loop.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace qv::platform {

bool UiQueue::push(UiWork work, bool* was_empty) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!closed_) {
            if (was_empty != nullptr) {
                *was_empty = work_.empty();
            }
            work_.push_back(std::move(work));
            changed_.notify_one();
            return true;
        }
    }
    // Destroyed here, outside the lock: whatever it holds may do work of its own
    // when released (a broken promise wakes the thread waiting on it).
    work = nullptr;
    return false;
}

std::deque<UiWork> UiQueue::take() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(work_, {});
}

void UiQueue::close() {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    changed_.notify_all();
}

bool UiQueue::closed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return closed_;
}

void UiQueue::wait(std::optional<TimePoint> deadline) {
    std::unique_lock<std::mutex> guard(lock_);
    const auto ready = [this] { return closed_ || !work_.empty(); };
    if (deadline) {
        changed_.wait_until(guard, *deadline, ready);
    } else {
        changed_.wait(guard, ready);
    }
}

TimerId TimerTable::add(Duration period, std::function<void()> tick, TimePoint now) {
    const TimerId id = next_id_++;
    timers_.emplace(
        id, Timer{period, now + period, std::make_shared<std::function<void()>>(std::move(tick))});
    return id;
}

bool TimerTable::remove(TimerId timer) {
    return timers_.erase(timer) != 0;
}

std::optional<TimerTable::TimePoint> TimerTable::next_due() const {
    std::optional<TimePoint> earliest;
    for (const auto& [id, timer] : timers_) {
        if (!earliest || timer.due < *earliest) {
            earliest = timer.due;
        }
    }
    return earliest;
}

void TimerTable::run_due(TimePoint now) {
    std::vector<TimerId> due;
    for (const auto& [id, timer] : timers_) {
        if (timer.due <= now) {
            due.push_back(id);
        }
    }
    for (TimerId id : due) {
        auto found = timers_.find(id);
        if (found == timers_.end()) {
            continue;  // stopped by an earlier tick
        }
        // A loop that fell behind skips the ticks it missed rather than firing
        // them all at once.
        found->second.due = std::max(found->second.due + found->second.period, now);
        // Held here, so a tick that stops its own timer does not destroy itself.
        const auto tick = found->second.tick;
        (*tick)();
    }
}

bool LoopDesktop::post(UiWork work) {
    return queue_.push(std::move(work));
}

void LoopDesktop::run() {
    for (;;) {
        queue_.wait(timers_.next_due());
        if (queue_.closed()) {
            break;
        }
        timers_.run_due(std::chrono::steady_clock::now());
        for (UiWork& work : queue_.take()) {
            if (queue_.closed()) {
                break;  // the rest is destroyed unrun with the batch
            }
            guarded(work);
        }
    }
    queue_.take();  // destroyed unrun: releases what the work held
}

void LoopDesktop::quit() {
    queue_.close();
}

std::optional<TimerId> LoopDesktop::start_timer(std::chrono::milliseconds period,
                                                std::function<void()> tick) {
    return timers_.add(
        period, [this, tick = std::move(tick)] { guarded(tick); },
        std::chrono::steady_clock::now());
}

void LoopDesktop::stop_timer(TimerId timer) {
    timers_.remove(timer);
}

}  // namespace qv::platform
