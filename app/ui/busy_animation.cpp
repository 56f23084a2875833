#include "ui/busy_animation.hpp"

#include <utility>

namespace tevrin {

BusyAnimation::BusyAnimation(qv::platform::Desktop& desktop,
                             std::function<void(std::size_t)> show_frame)
    : desktop_(desktop), show_frame_(std::move(show_frame)) {}

BusyAnimation::~BusyAnimation() {
    if (timer_) {
        desktop_.stop_timer(*timer_);
    }
}

void BusyAnimation::call_began() {
    ++running_calls_;
    // The count is raised before the hand-over, so a cycle that ends meanwhile
    // sees the call and keeps the timer; the posted work restarts a timer that
    // had already stopped.
    desktop_.post([this] { keep_running(); });
}

void BusyAnimation::call_ended() {
    // Never below zero, whatever order the signals come in.
    int running = running_calls_.load();
    while (running > 0 && !running_calls_.compare_exchange_weak(running, running - 1)) {
    }
}

void BusyAnimation::keep_running() {
    if (timer_) {
        return;
    }
    // A timer the desktop refused is no timer: the next call tries again.
    timer_ = desktop_.start_timer(kFramePeriod, [this] { next_frame(); });
}

void BusyAnimation::next_frame() {
    if (++frame_ == kFrames) {
        frame_ = 0;
        if (running_calls_.load() == 0 && timer_) {
            desktop_.stop_timer(*timer_);
            timer_.reset();
        }
    }
    show_frame_(frame_);
}

}  // namespace tevrin
