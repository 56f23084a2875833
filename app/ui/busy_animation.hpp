#pragma once
// The tray icon's animation while the local API works: started by a call that
// begins and kept going while any call runs. Each cycle shows frames 1 to 23
// and ends on frame 0, the idle icon, one frame every 70 ms; the animation
// stops at the end of the first cycle after which no call runs any more.
//
// Calls begin and end on the local servers' threads; everything that touches
// the timer or the frames is handed to the UI thread.

#include "platform/desktop/desktop.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace tevrin {

class BusyAnimation {
public:
    static constexpr std::size_t kFrames = 24;
    static constexpr std::chrono::milliseconds kFramePeriod{70};

    // `show_frame` is called on the UI thread with each frame to show. The
    // desktop's loop must have ended (or never run) before this object goes.
    BusyAnimation(qv::platform::Desktop& desktop, std::function<void(std::size_t)> show_frame);
    // UI thread.
    ~BusyAnimation();
    BusyAnimation(const BusyAnimation&) = delete;
    BusyAnimation& operator=(const BusyAnimation&) = delete;

    // Any thread: a call of the local API began, or ended.
    void call_began();
    void call_ended();

private:
    void keep_running();
    void next_frame();

    qv::platform::Desktop& desktop_;
    std::function<void(std::size_t)> show_frame_;
    std::atomic<int> running_calls_{0};
    // UI thread only.
    std::optional<qv::platform::TimerId> timer_;
    std::size_t frame_ = 0;
};

}  // namespace tevrin
