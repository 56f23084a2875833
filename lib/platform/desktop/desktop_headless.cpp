#include "platform/desktop/desktop.hpp"
#include "platform/desktop/ui_loop.hpp"

#include <chrono>
#include <utility>

namespace qv::platform {
namespace {

// The agent's local API without a person in front of it: the loop serves posted
// work and timers; anything that would need a window answers "no" at once, so
// the API call that asked ends at once instead of waiting for its time limit.
class HeadlessDesktop final : public Desktop {
public:
    std::string_view name() const override { return "headless"; }
    bool interactive() const override { return false; }

    bool post(UiWork work) override { return queue_.push(std::move(work)); }

    void run() override {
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

    void quit() override { queue_.close(); }

    std::optional<TimerId> start_timer(std::chrono::milliseconds period,
                                       std::function<void()> tick) override {
        return timers_.add(
            period, [this, tick = std::move(tick)] { guarded(tick); },
            std::chrono::steady_clock::now());
    }

    void stop_timer(TimerId timer) override { timers_.remove(timer); }

    std::unique_ptr<TrayIcon> create_tray_icon(const TraySpec&) override { return nullptr; }

    bool notify(const Notification&) override { return false; }

    std::unique_ptr<Dialog> show_choice_dialog(const ChoiceDialogSpec&,
                                               ChoiceDialogEvents) override {
        return nullptr;
    }

    std::unique_ptr<Dialog> show_device_picker(DevicePickerSpec) override { return nullptr; }

    bool open(const std::string&) override { return false; }

private:
    UiQueue queue_;
    TimerTable timers_;
};

}  // namespace

std::unique_ptr<Desktop> make_headless_desktop() {
    return std::make_unique<HeadlessDesktop>();
}

}  // namespace qv::platform
