#pragma once
// The program's presence on the desktop: the tray icon with its menu ("Settings...",
// "Show Resource Folder", "Exit"), the busy animation while the local API works,
// the balloons after an installation or an update, and the place where the local
// servers' threads hand the user's part of their work to the UI thread: the
// question dialog of a task and the picker of a Bluetooth device.
//
// Built by the run sequence: construct, Initialize, Run (until Exit or an
// update), Shutdown, then join the servers and destroy it. Without a display the
// desktop is headless: no icon, and every question for the user is declined at
// once, so the API call that asked answers at once.

#include "core/inquiry_waiter.hpp"
#include "core/proximity_device.hpp"
#include "host/host_service.hpp"
#include "platform/bluetooth/bluetooth.hpp"
#include "platform/desktop/desktop.hpp"
#include "ui/busy_animation.hpp"
#include "ui/inquiry_dialog.hpp"
#include "update/updater.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/future.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace tevrin {

// A desktop notification: title, text and how long it shows, in milliseconds.
class BalloonNotification {
public:
    BalloonNotification(std::string title, std::string text, int timeout)
        : title_(std::move(title)), text_(std::move(text)), timeout_(timeout) {}

    const std::string& title() const { return title_; }
    std::string text() const { return text_; }
    int timeout() const { return timeout_; }

private:
    std::string title_;
    std::string text_;
    int timeout_;
};

// What the window shows besides texts: the tray's frames (frame 0 is the idle
// icon) and the question dialog's icon.
struct ApplicationArtwork {
    std::vector<qv::platform::ImageBytes> tray_frames;
    qv::platform::ImageBytes dialog_icon;
};

class Application {
public:
    // The menu's commands.
    enum Command : int {
        kCommandSettingsPage = 0x800C,
        kCommandExit = 0x800E,
        kCommandSignal = 0x800F,  // no menu entry carries it
        kCommandResourceFolder = 0x8010,
    };

    struct Options {
        std::string product_name;  // the edition's name, "MoskelDemo"
        ApplicationArtwork artwork;
        // As long as the local API waits for the user's answer: a question or a
        // device picker still shown after that is closed.
        std::chrono::milliseconds user_wait_limit{std::chrono::minutes(10)};
        // Where the device picker finds the paired devices. Without one, or when
        // the system has no Bluetooth, a device choice is declined at once.
        std::shared_ptr<qv::platform::BluetoothRadio> radio;
    };

    // UI thread. `resource_folder` is the user data folder, opened by "Show
    // Resource Folder". No icon exists yet.
    Application(qv::platform::Desktop& desktop, host::HostService& host,
                qv::update::Updater& updater, boost::filesystem::path resource_folder,
                Options options);
    // Removes the tray icon.
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // UI thread: shows the icon (idle frame) and follows the API's busy state.
    void Initialize();
    // UI thread: takes the user's part of the API's work, starts the local
    // servers and the updater, and runs the desktop's loop until Exit.
    void Run();
    // UI thread, after Run: stops following the API and closes what is still
    // shown. The servers are joined after this.
    void Shutdown();

    // Shows a desktop notification; false when nobody could be told.
    bool ShowBalloon(const BalloonNotification& balloon);

    // Menu commands, UI thread.
    void OpenSettingsPage();
    void OpenResourceFolder();
    // Closes every question (their API calls answer at once), stops the updater
    // and the servers and ends the loop.
    void Exit();

    // Any thread: the update is ready, or the process was asked to end (SIGINT,
    // SIGTERM, SIGHUP). Ends the program through Exit on the UI thread.
    // `reason` says why, in the log: "<reason>: the program ends", once, for
    // the first reason given.
    void OnExitRequested(const std::string& reason);

    // The API's threads: hand the question or the device choice to the UI
    // thread. A device choice is declined at once (the promise let go) without
    // a display or without Bluetooth; the paired devices are listed here, so
    // that the UI thread never waits on the system's Bluetooth service. Once
    // `withdrawn` is requested (the call stopped waiting) the window closes, or
    // is never shown.
    void OnInquiry(boost::shared_ptr<qv::inquiry_waiter> waiter, std::stop_token withdrawn);
    void OnProximityDeviceRequested(boost::shared_ptr<boost::promise<qv::ProximityDevice>> promise,
                                    std::stop_token withdrawn);
    // Server threads: a method of the API began or ended.
    void StartBusyAnimation();
    void StopBusyAnimation();

    // UI thread, through posted work. Each window stays no longer than the API
    // waits for it: the user wait limit less the time since `asked_at`.
    void ShowInquiry(boost::shared_ptr<qv::inquiry_waiter> waiter,
                     std::chrono::steady_clock::time_point asked_at,
                     const std::stop_token& withdrawn);
    void AddProximityDevice(boost::shared_ptr<boost::promise<qv::ProximityDevice>> promise,
                            std::vector<qv::platform::PairedBluetoothDevice> paired,
                            std::chrono::steady_clock::time_point asked_at,
                            const std::stop_token& withdrawn);

    // Raised by the command kCommandSignal; nothing in the program connects to it.
    boost::signals2::signal<void()>& command_signal() { return command_signal_; }

private:
    class Picker;
    class Withdrawal;
    struct ShownInquiry {
        std::unique_ptr<InquiryDialog> dialog;
        // Goes before the dialog: once both are gone nothing closes it.
        std::unique_ptr<Withdrawal> withdrawal;
    };

    void on_command(int command);
    std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point asked_at) const;
    void show_frame(std::size_t frame);
    void close_questions();
    // The question or picker of that number, if it is still shown.
    void close_window(int number);
    void stop_services();
    void tell_why_it_ends(const std::string& reason);

    qv::platform::Desktop& desktop_;
    host::HostService& host_;
    qv::update::Updater& updater_;
    boost::filesystem::path resource_folder_;
    Options options_;

    std::unique_ptr<qv::platform::TrayIcon> tray_;
    BusyAnimation animation_;
    boost::signals2::scoped_connection busy_connection_;
    boost::signals2::scoped_connection idle_connection_;
    boost::signals2::signal<void()> command_signal_;
    bool initialized_ = false;
    const bool interactive_;
    std::atomic<bool> end_told_{false};

    // The questions and pickers shown, each until it ends; UI thread only.
    std::map<int, ShownInquiry> dialogs_;
    std::map<int, std::unique_ptr<Picker>> pickers_;
    int next_window_ = 1;
};

// "Quorvane MoskelDemo": the title of the program's balloons.
std::string balloon_title(const std::string& product_name);

}  // namespace tevrin
