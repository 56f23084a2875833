#pragma once
// A desktop for unit tests. It shows nothing; it records every call with the
// thread that made it and the time on its own clock, answers dialogs and the
// device picker as the test scripted, fails the calls the test asks it to fail,
// and fires timers only when the test moves its clock on.
//
// Single-threaded tests act as the UI thread themselves: run_pending() and
// advance() run the work and the timer ticks on the calling thread. A test whose
// loop runs in run() on another thread posts those calls instead.

#include "platform/desktop/desktop.hpp"
#include "platform/desktop/ui_loop.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

class RecordingDesktop final : public Desktop {
public:
    struct Event {
        std::string what;  // e.g. "tray.frame", "dialog.show", "post.failed"
        std::string detail;
        unsigned long thread = 0;
        std::chrono::milliseconds at{0};  // on the desktop's clock
    };

    // The calls a test can make fail.
    enum class Call { post, timer, tray, window, notify, open };

    struct DialogAnswer {
        bool send = true;  // false: "Cancel"
        std::optional<std::size_t> selected = 0;
    };

    RecordingDesktop();
    ~RecordingDesktop() override;

    // Desktop
    std::string_view name() const override { return "recording"; }
    bool interactive() const override { return true; }
    bool post(UiWork work) override;
    void run() override;
    void quit() override;
    std::optional<TimerId> start_timer(std::chrono::milliseconds period,
                                       std::function<void()> tick) override;
    void stop_timer(TimerId timer) override;
    std::unique_ptr<TrayIcon> create_tray_icon(const TraySpec& spec) override;
    bool notify(const Notification& notification) override;
    std::unique_ptr<Dialog> show_choice_dialog(const ChoiceDialogSpec& spec,
                                               ChoiceDialogEvents events) override;
    std::unique_ptr<Dialog> show_device_picker(DevicePickerSpec spec) override;
    bool open(const std::string& target) override;

    // Failure injection: the next `count` calls of that kind fail.
    void fail(Call call, int count = 1);

    // UI thread (the caller): runs queued work until none is left.
    void run_pending();
    // UI thread (the caller): moves the clock on, firing each timer tick at its own
    // time and running the work queued meanwhile.
    void advance(std::chrono::milliseconds duration);
    std::chrono::milliseconds now() const;
    bool timer_running() const;

    std::vector<Event> events() const;
    std::vector<Event> events(std::string_view what) const;
    // Waits, in real time, until `count` events `what` have been recorded.
    bool wait_for(std::string_view what, std::size_t count, std::chrono::milliseconds limit);

    // Scripted user: answers the next dialog or picker right after it is shown.
    void answer_next_dialog(DialogAnswer answer);
    void answer_next_picker(std::vector<std::size_t> chosen);
    // The user chooses a tray menu entry.
    void choose_menu(int command);

    // Dialogs still shown, by their number (1 for the first dialog shown).
    std::vector<int> open_dialogs() const;
    ChoiceDialogSpec dialog_spec(int dialog) const;
    std::vector<DeviceEntry> picker_devices(int picker) const;
    // The picker's texts and devices as shown (without its callback).
    DevicePickerSpec picker_spec(int picker) const;
    // The user acts on a dialog that is shown; nothing happens once it is gone.
    void press_send(int dialog, std::optional<std::size_t> selected);
    void press_cancel(int dialog);
    // The user chooses devices in a picker that is shown and presses OK.
    void choose_devices(int picker, std::vector<std::size_t> chosen);

private:
    class Tray;
    class Window;
    friend class Tray;
    friend class Window;

    struct ShownDialog {
        ChoiceDialogSpec spec;
        ChoiceDialogEvents events;
        DevicePickerSpec picker;
        std::function<void(std::vector<std::size_t>)> on_picked;
        bool open = true;
    };

    void record(std::string what, std::string detail = {});
    bool take_failure(Call call);
    void close_window(int dialog);
    void drain_once();

    mutable std::mutex lock_;  // everything below that other threads reach
    std::condition_variable recorded_;
    std::vector<Event> events_;
    std::map<Call, int> failures_;
    std::deque<DialogAnswer> dialog_script_;
    std::deque<std::vector<std::size_t>> picker_script_;
    std::chrono::milliseconds now_{0};

    std::map<int, ShownDialog> dialogs_;
    int next_dialog_ = 1;
    std::function<void(int)> on_command_;  // of the tray icon that is shown

    UiQueue queue_;
    TimerTable timers_;  // UI thread
};

}  // namespace qv::platform
