#pragma once
// The desktop the agent's window lives on: the UI thread's queue and timers, the
// tray icon with its menu, notifications, the question dialog, the device picker
// and opening a link or a folder. Back ends: GTK when a display is present
// (platform/desktop/gtk), headless without one, and a recording one for tests.
//
// Threads: the thread that calls run() is the UI thread. post() and quit() may be
// called from any thread; everything else only on the UI thread, and every
// callback a back end makes runs there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::platform {

using UiWork = std::function<void()>;
using TimerId = std::uint64_t;

// An image file's bytes (PNG, or an icon file) that live at least as long as
// whatever was made from them.
struct ImageBytes {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

struct MenuItem {
    int command = 0;  // 0 marks a separator
    std::string label;
    // Shown in bold, and chosen when the icon is activated without the menu.
    bool is_default = false;
};

struct TraySpec {
    std::string id;                  // a stable name for the icon, e.g. the product's
    std::string tooltip;             // also the icon's title where the tray has no tooltips
    std::vector<ImageBytes> frames;  // frame 0 is the idle icon
    std::vector<MenuItem> menu;
    std::function<void(int command)> on_command;
};

// The icon in the notification area; destroying it removes the icon.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // Shows `frame` of the frames it was made with; false when the tray refused it.
    virtual bool show_frame(std::size_t frame) = 0;
};

struct Notification {
    std::string title;
    std::string text;
    std::chrono::milliseconds timeout{0};
    ImageBytes icon;
};

// A question with a list of answers, a "Send" and a "Cancel" button. The back end
// never closes it by itself: it reports what the user did, and the owner decides.
struct ChoiceDialogSpec {
    std::string title;
    std::string message;
    std::vector<std::string> choices;  // the first one is selected at first
    ImageBytes icon;
};

struct ChoiceDialogEvents {
    // "Send", with the selected choice; nothing when the list is empty.
    std::function<void(std::optional<std::size_t> selected)> on_send;
    // "Cancel", or the window closed by the window manager.
    std::function<void()> on_cancel;
};

struct DeviceEntry {
    std::string name;
    std::string address;
};

// The picker's texts come in the user's language; a button's access key follows
// an underscore ("_OK").
struct DevicePickerSpec {
    std::string title;
    std::string prompt;
    std::string name_column;
    std::string address_column;
    std::string accept;
    std::string cancel;
    // Shown instead of the list when there is no device to choose.
    std::string no_device;
    std::vector<DeviceEntry> devices;
    // The chosen entries in list order; empty when the user cancelled.
    std::function<void(std::vector<std::size_t> chosen)> on_done;
};

// A window shown by the desktop; destroying it closes the window without any
// further callback.
class Dialog {
public:
    virtual ~Dialog() = default;
};

class Desktop {
public:
    virtual ~Desktop() = default;

    // "gtk", "headless" or "recording".
    virtual std::string_view name() const = 0;

    // Whether a person can see what this desktop shows: false when headless.
    virtual bool interactive() const = 0;

    // Queues `work` for the UI thread. False once quit() was called: `work` is then
    // destroyed before this returns, so whatever it holds is released at once.
    virtual bool post(UiWork work) = 0;

    // Runs queued work, timers and the desktop's events until quit(). Work still
    // queued then is destroyed without running.
    virtual void run() = 0;

    // Ends run() after what it is running now; posts fail from here on.
    virtual void quit() = 0;

    // A timer that calls `tick` every `period` until stopped; nothing when the
    // desktop could not make one.
    virtual std::optional<TimerId> start_timer(std::chrono::milliseconds period,
                                               std::function<void()> tick) = 0;
    virtual void stop_timer(TimerId timer) = 0;

    // Nothing when this desktop has no tray or refused the icon.
    virtual std::unique_ptr<TrayIcon> create_tray_icon(const TraySpec& spec) = 0;

    // False when nobody could be told.
    virtual bool notify(const Notification& notification) = 0;

    // Nothing when no window could be shown (headless, or the desktop refused it).
    virtual std::unique_ptr<Dialog> show_choice_dialog(const ChoiceDialogSpec& spec,
                                                       ChoiceDialogEvents events) = 0;
    virtual std::unique_ptr<Dialog> show_device_picker(DevicePickerSpec spec) = 0;

    // Opens a link or a folder with the user's preferred program; false when none
    // could be started.
    virtual bool open(const std::string& target) = 0;

    // Posted work and callbacks are not meant to throw; an exception that escapes
    // one anyway goes to this handler (the application logs it) and the loop goes
    // on. Set it before run().
    void set_exception_handler(std::function<void(std::exception_ptr)> handler) {
        exception_handler_ = std::move(handler);
    }

    // The session's display went away (its X server ended, as at a log-out):
    // `handler` is called once, on the UI thread, with the display's name.
    // Nothing shown can be seen any more, and no icon or window is made from
    // then on; the loop runs on, with its timers and posted work, until quit().
    // Set it before run(); a desktop without a display never calls it.
    void set_display_lost_handler(std::function<void(const std::string& display)> handler) {
        display_lost_handler_ = std::move(handler);
    }

    // The session's bus went away (as at a log-out): `handler` is called once,
    // on the UI thread. Set it before run(); a desktop that uses no bus never
    // calls it.
    void set_session_bus_lost_handler(std::function<void()> handler) {
        session_bus_lost_handler_ = std::move(handler);
    }

protected:
    // For a back end, on the UI thread.
    void report_display_lost(const std::string& display) noexcept {
        guarded([&] {
            // A copy: the handler may replace itself.
            const auto handler = display_lost_handler_;
            if (handler) {
                handler(display);
            }
        });
    }
    void report_session_bus_lost() noexcept {
        guarded([&] {
            const auto handler = session_bus_lost_handler_;
            if (handler) {
                handler();
            }
        });
    }

    // Calls `call` and hands whatever it throws to the exception handler.
    template <class Call>
    void guarded(Call&& call) noexcept {
        try {
            call();
        } catch (...) {
            if (exception_handler_) {
                try {
                    exception_handler_(std::current_exception());
                } catch (...) {
                }
            }
        }
    }

private:
    std::function<void(std::exception_ptr)> exception_handler_;
    std::function<void(const std::string&)> display_lost_handler_;
    std::function<void()> session_bus_lost_handler_;
};

// The name that the folders of a desktop's run-time files (the icons a tray
// host reads) begin with, in the user's runtime folder.
inline std::string icon_folder_prefix(const std::string& application) {
    return application + "-icons";
}

// No tray, no windows: every question for the user fails at once. Timers run on
// the monotonic clock.
std::unique_ptr<Desktop> make_headless_desktop();

}  // namespace qv::platform
