/*
 * Fakes a desktop in memory for tests: each call is appended to events_ with its thread and the
 * time on a clock that only advance() moves, or fails instead when fail() has queued failures of
 * its kind. Posted work waits in queue_ until run(), run_pending() or advance() drains it, and
 * timers tick only inside advance(). Scripted answers and user actions are posted work too, so
 * their callbacks run at the next drain. Callbacks are copied out under lock_ and called outside
 * it, so they may call back in.
 */
#include "platform/desktop/desktop_recording.hpp"

#include "platform/system/process.hpp"

#include <algorithm>
#include <utility>

namespace qv::platform {

namespace {

// Maps a time on this desktop's own clock onto the steady_clock scale the timer table uses,
// counted from its epoch: 250 ms becomes epoch plus 250 ms.
std::chrono::steady_clock::time_point clock_point(std::chrono::milliseconds since_start) {
    return std::chrono::steady_clock::time_point(since_start);
}

}  // namespace

class RecordingDesktop::Tray final : public TrayIcon {
public:
    explicit Tray(RecordingDesktop& desktop) : desktop_(desktop) {}
    // Clearing on_command_ first means a menu choice still queued finds no callback once the icon
    // is gone.
    ~Tray() override {
        {
            std::lock_guard<std::mutex> guard(desktop_.lock_);
            desktop_.on_command_ = nullptr;
        }
        desktop_.record("tray.remove");
    }

    bool show_frame(std::size_t frame) override {
        if (desktop_.take_failure(Call::tray)) {
            desktop_.record("tray.fail", std::to_string(frame));
            return false;
        }
        desktop_.record("tray.frame", std::to_string(frame));
        return true;
    }

private:
    RecordingDesktop& desktop_;
};

class RecordingDesktop::Window final : public Dialog {
public:
    Window(RecordingDesktop& desktop, int number) : desktop_(desktop), number_(number) {}
    ~Window() override { desktop_.close_window(number_); }

private:
    RecordingDesktop& desktop_;
    int number_;
};

RecordingDesktop::RecordingDesktop() = default;

// Closing makes run() leave its loop; the work still queued is taken and destroyed without being
// run.
RecordingDesktop::~RecordingDesktop() {
    queue_.close();
    queue_.take();
}

// Stamped with now_, which only advance() moves; notify_all wakes wait_for() to recount.
void RecordingDesktop::record(std::string what, std::string detail) {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back({std::move(what), std::move(detail), current_thread_id(), now_});
    recorded_.notify_all();
}

// operator[] makes a zero entry for a kind never failed, which answers false.
bool RecordingDesktop::take_failure(Call call) {
    std::lock_guard<std::mutex> guard(lock_);
    int& count = failures_[call];
    if (count == 0) {
        return false;
    }
    --count;
    return true;
}

void RecordingDesktop::fail(Call call, int count) {
    std::lock_guard<std::mutex> guard(lock_);
    failures_[call] += count;
}

bool RecordingDesktop::post(UiWork work) {
    if (take_failure(Call::post)) {
        record("post.failed");
        work = nullptr;  // released here, as a desktop that cannot queue it must
        return false;
    }
    if (!queue_.push(std::move(work))) {
        record("post.failed");
        return false;
    }
    record("post");
    return true;
}

// Waits with no deadline because timers fire only in advance(). Each wake-up drains one batch;
// once the queue is closed the loop ends and what is left is dropped.
void RecordingDesktop::run() {
    for (;;) {
        queue_.wait(std::nullopt);  // timers wait for advance()
        if (queue_.closed()) {
            break;
        }
        drain_once();
    }
    queue_.take();
}

// A quit() made by one item stops the rest of its batch, which is dropped with the taken vector.
void RecordingDesktop::drain_once() {
    for (UiWork& work : queue_.take()) {
        if (queue_.closed()) {
            break;
        }
        guarded(work);
    }
}

void RecordingDesktop::quit() {
    record("quit");
    queue_.close();
}

// Work posted by a batch runs in the next round; the 1000-round cap returns, with work still
// queued, rather than looping for ever on work that always posts more.
void RecordingDesktop::run_pending() {
    for (int round = 0; round < 1000; ++round) {
        auto work = queue_.take();
        if (work.empty()) {
            return;
        }
        for (UiWork& item : work) {
            guarded(item);
        }
    }
}

// Steps the clock to each due time in turn, so a tick sees now() at its own time and the work it
// posts runs before the next tick. With timers due at 100 and 200 ms, advance(250) from 0 sets 100
// and ticks, sets 200 and ticks, finds nothing due by 250 and ends at 250.
void RecordingDesktop::advance(std::chrono::milliseconds duration) {
    const auto target = now() + duration;
    run_pending();
    for (;;) {
        const auto due = timers_.next_due();
        if (!due || *due > clock_point(target)) {
            break;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            now_ = std::chrono::duration_cast<std::chrono::milliseconds>(due->time_since_epoch());
        }
        timers_.run_due(*due);
        run_pending();
    }
    std::lock_guard<std::mutex> guard(lock_);
    now_ = target;
}

std::chrono::milliseconds RecordingDesktop::now() const {
    std::lock_guard<std::mutex> guard(lock_);
    return now_;
}

bool RecordingDesktop::timer_running() const {
    return !timers_.empty();
}

// The period counts from the current clock time; a failure adds no timer.
std::optional<TimerId> RecordingDesktop::start_timer(std::chrono::milliseconds period,
                                                     std::function<void()> tick) {
    if (take_failure(Call::timer)) {
        record("timer.fail", std::to_string(period.count()));
        return std::nullopt;
    }
    const TimerId id = timers_.add(
        period, [this, tick = std::move(tick)] { guarded(tick); }, clock_point(now()));
    record("timer.start", std::to_string(period.count()));
    return id;
}

void RecordingDesktop::stop_timer(TimerId timer) {
    if (timers_.remove(timer)) {
        record("timer.stop");
    }
}

// Detail is the tooltip, then each entry followed by "|": "-" for a separator (command 0), "*"
// after the default. Tooltip "Q" with Open (default), a separator and Quit gives
// "Q|Open*|-|Quit|".
std::unique_ptr<TrayIcon> RecordingDesktop::create_tray_icon(const TraySpec& spec) {
    if (take_failure(Call::tray)) {
        record("tray.fail", spec.id);
        return nullptr;
    }
    std::string menu;
    for (const MenuItem& item : spec.menu) {
        menu += item.command == 0 ? "-" : item.label + (item.is_default ? "*" : "");
        menu += "|";
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        on_command_ = spec.on_command;
    }
    record("tray.create", spec.tooltip + "|" + menu);
    return std::make_unique<Tray>(*this);
}

bool RecordingDesktop::notify(const Notification& notification) {
    if (take_failure(Call::notify)) {
        record("notify.fail", notification.title);
        return false;
    }
    record("notify", notification.title + "|" + notification.text + "|" +
                         std::to_string(notification.timeout.count()));
    return true;
}

// The number and the scripted answer are taken under one lock, so concurrent shows never share
// either. The answer is posted, so its callback runs at the next drain, after the caller holds the
// Window.
std::unique_ptr<Dialog> RecordingDesktop::show_choice_dialog(const ChoiceDialogSpec& spec,
                                                             ChoiceDialogEvents events) {
    if (take_failure(Call::window)) {
        record("window.fail", spec.title);
        return nullptr;
    }
    int number = 0;
    std::optional<DialogAnswer> scripted;
    {
        std::lock_guard<std::mutex> guard(lock_);
        number = next_dialog_++;
        dialogs_[number] = ShownDialog{spec, std::move(events), {}, nullptr, true};
        if (!dialog_script_.empty()) {
            scripted = dialog_script_.front();
            dialog_script_.pop_front();
        }
    }
    record("dialog.show", std::to_string(number) + "|" + spec.title);
    if (scripted) {
        if (scripted->send) {
            press_send(number, scripted->selected);
        } else {
            press_cancel(number);
        }
    }
    return std::make_unique<Window>(*this, number);
}

// The callback is moved out before the spec is stored, so picker_spec() returns the texts and
// devices without it.
std::unique_ptr<Dialog> RecordingDesktop::show_device_picker(DevicePickerSpec spec) {
    if (take_failure(Call::window)) {
        record("window.fail", spec.prompt);
        return nullptr;
    }
    int number = 0;
    std::optional<std::vector<std::size_t>> scripted;
    {
        std::lock_guard<std::mutex> guard(lock_);
        number = next_dialog_++;
        auto on_picked = std::move(spec.on_done);
        spec.on_done = nullptr;
        dialogs_[number] = ShownDialog{{}, {}, spec, std::move(on_picked), true};
        if (!picker_script_.empty()) {
            scripted = picker_script_.front();
            picker_script_.pop_front();
        }
    }
    record("picker.show", std::to_string(number) + "|" + spec.prompt);
    if (scripted) {
        choose_devices(number, *scripted);
    }
    return std::make_unique<Window>(*this, number);
}

// The entry stays in dialogs_ marked closed, so dialog_spec() still answers while open_dialogs()
// and the user actions skip it.
void RecordingDesktop::close_window(int dialog) {
    // Released like a real window's: what the callbacks hold (a promise an API
    // call waits on) goes with the window, outside the lock.
    ChoiceDialogEvents events;
    std::function<void(std::vector<std::size_t>)> on_picked;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = dialogs_.find(dialog);
        if (found == dialogs_.end()) {
            return;
        }
        found->second.open = false;
        events = std::move(found->second.events);
        on_picked = std::move(found->second.on_picked);
        found->second.events = {};
        found->second.on_picked = nullptr;
    }
    record("dialog.close", std::to_string(dialog));
}

bool RecordingDesktop::open(const std::string& target) {
    if (take_failure(Call::open)) {
        record("open.fail", target);
        return false;
    }
    record("open", target);
    return true;
}

std::vector<RecordingDesktop::Event> RecordingDesktop::events() const {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
}

std::vector<RecordingDesktop::Event> RecordingDesktop::events(std::string_view what) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Event> found;
    std::copy_if(events_.begin(), events_.end(), std::back_inserter(found),
                 [what](const Event& event) { return event.what == what; });
    return found;
}

// Counts every matching event so far, including those recorded before the call; false when the
// real-time limit passes first.
bool RecordingDesktop::wait_for(std::string_view what, std::size_t count,
                                std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return recorded_.wait_for(guard, limit, [&] {
        return static_cast<std::size_t>(std::count_if(
                   events_.begin(), events_.end(),
                   [what](const Event& event) { return event.what == what; })) >= count;
    });
}

void RecordingDesktop::answer_next_dialog(DialogAnswer answer) {
    std::lock_guard<std::mutex> guard(lock_);
    dialog_script_.push_back(answer);
}

void RecordingDesktop::answer_next_picker(std::vector<std::size_t> chosen) {
    std::lock_guard<std::mutex> guard(lock_);
    picker_script_.push_back(std::move(chosen));
}

// on_command_ is read when the work runs, so a tray removed meanwhile gets the "menu" event but no
// call.
void RecordingDesktop::choose_menu(int command) {
    post([this, command] {
        std::function<void(int)> on_command;
        {
            std::lock_guard<std::mutex> guard(lock_);
            on_command = on_command_;
        }
        record("menu", std::to_string(command));
        if (on_command) {
            on_command(command);
        }
    });
}

std::vector<int> RecordingDesktop::open_dialogs() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<int> open;
    for (const auto& [number, dialog] : dialogs_) {
        if (dialog.open) {
            open.push_back(number);
        }
    }
    return open;
}

ChoiceDialogSpec RecordingDesktop::dialog_spec(int dialog) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = dialogs_.find(dialog);
    return found == dialogs_.end() ? ChoiceDialogSpec{} : found->second.spec;
}

std::vector<DeviceEntry> RecordingDesktop::picker_devices(int picker) const {
    return picker_spec(picker).devices;
}

DevicePickerSpec RecordingDesktop::picker_spec(int picker) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = dialogs_.find(picker);
    return found == dialogs_.end() ? DevicePickerSpec{} : found->second.picker;
}

// Looked up when the work runs: a dialog closed before then records and calls nothing.
void RecordingDesktop::press_send(int dialog, std::optional<std::size_t> selected) {
    post([this, dialog, selected] {
        std::function<void(std::optional<std::size_t>)> on_send;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const auto found = dialogs_.find(dialog);
            if (found != dialogs_.end() && found->second.open) {
                on_send = found->second.events.on_send;
            }
        }
        if (on_send) {
            record("dialog.send", std::to_string(dialog));
            on_send(selected);
        }
    });
}

// A choice dialog gets on_cancel; a picker, with no events, gets on_picked with an empty list.
void RecordingDesktop::press_cancel(int dialog) {
    post([this, dialog] {
        std::function<void()> on_cancel;
        std::function<void(std::vector<std::size_t>)> on_picked;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const auto found = dialogs_.find(dialog);
            if (found != dialogs_.end() && found->second.open) {
                on_cancel = found->second.events.on_cancel;
                on_picked = found->second.on_picked;
            }
        }
        if (on_cancel) {
            record("dialog.cancel", std::to_string(dialog));
            on_cancel();
        } else if (on_picked) {
            record("dialog.cancel", std::to_string(dialog));
            on_picked({});
        }
    });
}

void RecordingDesktop::choose_devices(int picker, std::vector<std::size_t> chosen) {
    post([this, picker, chosen = std::move(chosen)] {
        std::function<void(std::vector<std::size_t>)> done;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const auto found = dialogs_.find(picker);
            if (found != dialogs_.end() && found->second.open) {
                done = found->second.on_picked;
            }
        }
        if (done) {
            record("picker.choose", std::to_string(picker));
            done(chosen);
        }
    });
}

}  // namespace qv::platform
