#include "ui/application.hpp"

#include "core/log.hpp"
#include "device/bluetooth/bluetooth_provider.hpp"
#include "operations/labels.hpp"
#include "ui/edition.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tevrin {
namespace {

constexpr std::size_t kTooltipLimit = 127;
constexpr std::size_t kBalloonTitleLimit = 63;
constexpr std::size_t kBalloonTextLimit = 255;

// At most `limit` characters of UTF-8 text, never cutting one in half.
std::string truncated(const std::string& text, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80 && characters++ == limit) {
            return text.substr(0, i);
        }
    }
    return text;
}

std::string colon_address(const qv::platform::BluetoothAddress& address) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", address[5], address[4],
                  address[3], address[2], address[1], address[0]);
    return text;
}

}  // namespace

// Closes the window of a number on the UI thread once its call stops waiting
// for the answer before the window's time is up: the page has gone, or the
// program ends. An answer given after that would reach nobody.
class Application::Withdrawal {
public:
    Withdrawal(Application& application, int number, const std::stop_token& withdrawn)
        : close_(withdrawn, Close{&application, number}) {}
    Withdrawal(const Withdrawal&) = delete;
    Withdrawal& operator=(const Withdrawal&) = delete;

private:
    // On the thread that stops the call: it only posts.
    struct Close {
        Application* application;
        int number;
        void operator()() const {
            application->desktop_.post([application = application, number = number] {
                application->close_window(number);
            });
        }
    };

    std::stop_callback<Close> close_;
};

// A device picker on screen and what closes it when its call stops waiting:
// the timer of the wait's limit, and the call's withdrawal. Closing releases
// the promise unless the user chose a device.
class Application::Picker {
public:
    Picker(qv::platform::Desktop& desktop, std::unique_ptr<qv::platform::Dialog> window,
           qv::platform::TimerId limit, std::unique_ptr<Withdrawal> withdrawal)
        : desktop_(desktop),
          window_(std::move(window)),
          limit_(limit),
          withdrawal_(std::move(withdrawal)) {}
    ~Picker() {
        withdrawal_.reset();
        desktop_.stop_timer(limit_);
        window_.reset();
    }
    Picker(const Picker&) = delete;
    Picker& operator=(const Picker&) = delete;

private:
    qv::platform::Desktop& desktop_;
    std::unique_ptr<qv::platform::Dialog> window_;
    qv::platform::TimerId limit_;
    std::unique_ptr<Withdrawal> withdrawal_;
};

std::string balloon_title(const std::string& product_name) {
    return std::string(kMakerName) + " " + product_name;
}

Application::Application(qv::platform::Desktop& desktop, host::HostService& host,
                         qv::update::Updater& updater, boost::filesystem::path resource_folder,
                         Options options)
    : desktop_(desktop),
      host_(host),
      updater_(updater),
      resource_folder_(std::move(resource_folder)),
      options_(std::move(options)),
      animation_(desktop, [this](std::size_t frame) { show_frame(frame); }),
      interactive_(desktop.interactive()) {}

Application::~Application() {
    // The questions go before the animation and the icon they may refer to.
    close_questions();
    tray_.reset();
}

void Application::Initialize() {
    show_frame(0);
    if (desktop_.interactive()) {
        busy_connection_ = host_.connect_busy([this] { StartBusyAnimation(); });
        idle_connection_ = host_.connect_idle([this] { StopBusyAnimation(); });
    }
    initialized_ = true;
}

void Application::Run() {
    boost::signals2::scoped_connection inquiry = host_.instance().inquiry_signal().connect(
        [this](boost::shared_ptr<qv::inquiry_waiter> waiter, std::stop_token withdrawn) {
            OnInquiry(std::move(waiter), std::move(withdrawn));
        });
    boost::signals2::scoped_connection proximity =
        host_.instance().proximity_device_signal().connect(
            [this](boost::shared_ptr<boost::promise<qv::ProximityDevice>> promise,
                   std::stop_token withdrawn) {
                OnProximityDeviceRequested(std::move(promise), std::move(withdrawn));
            });
    host_.start();
    boost::signals2::scoped_connection update_ready =
        updater_.connect_update_ready([this] { OnExitRequested("An update takes over"); });
    updater_.start();
    // A session that ends takes its display and its bus along: the program
    // ends as on SIGTERM.
    desktop_.set_display_lost_handler([this](const std::string& display) {
        OnExitRequested("The display " + display + " went away");
    });
    desktop_.set_session_bus_lost_handler([this] { OnExitRequested("The session bus went away"); });
    desktop_.run();
    desktop_.set_display_lost_handler(nullptr);
    desktop_.set_session_bus_lost_handler(nullptr);
}

void Application::Shutdown() {
    busy_connection_.disconnect();
    idle_connection_.disconnect();
    close_questions();
    initialized_ = false;
}

bool Application::ShowBalloon(const BalloonNotification& balloon) {
    qv::platform::Notification notification;
    notification.title = truncated(balloon.title(), kBalloonTitleLimit);
    notification.text = truncated(balloon.text(), kBalloonTextLimit);
    notification.timeout = std::chrono::milliseconds(balloon.timeout());
    if (!options_.artwork.tray_frames.empty()) {
        notification.icon = options_.artwork.tray_frames[0];
    }
    return desktop_.notify(notification);
}

void Application::on_command(int command) {
    switch (command) {
        case kCommandSettingsPage:
            OpenSettingsPage();
            break;
        case kCommandExit:
            tell_why_it_ends("Exit was chosen in the tray menu");
            Exit();
            break;
        case kCommandSignal:
            command_signal_();
            break;
        case kCommandResourceFolder:
            OpenResourceFolder();
            break;
        default:
            break;
    }
}

void Application::OpenSettingsPage() {
    const std::string address = host_.settings_page_url();
    desktop_.open(address);
    LogFormat(qv::kLogInfo, "Open url: %s", address);
}

void Application::OpenResourceFolder() {
    desktop_.open(resource_folder_.string());
}

void Application::Exit() {
    // Each question closed releases its waiter, so its API call answers now,
    // while the servers still run to deliver the answer.
    close_questions();
    stop_services();
}

void Application::stop_services() {
    updater_.stop();
    host_.stop();
    desktop_.quit();
}

void Application::tell_why_it_ends(const std::string& reason) {
    if (!end_told_.exchange(true)) {
        LogFormat(qv::kLogInfo, "%s: the program ends", reason);
    }
}

void Application::OnExitRequested(const std::string& reason) {
    tell_why_it_ends(reason);
    if (!desktop_.post([this] { Exit(); })) {
        stop_services();  // the loop has ended already: nothing is shown any more
    }
}

void Application::OnInquiry(boost::shared_ptr<qv::inquiry_waiter> waiter,
                            std::stop_token withdrawn) {
    // Posting fails only once the loop has ended; the work, and with it the
    // waiter, is released then, and the API call answers at once.
    const auto asked_at = std::chrono::steady_clock::now();
    desktop_.post([this, waiter = std::move(waiter), asked_at, withdrawn = std::move(withdrawn)] {
        ShowInquiry(waiter, asked_at, withdrawn);
    });
}

void Application::OnProximityDeviceRequested(
    boost::shared_ptr<boost::promise<qv::ProximityDevice>> promise, std::stop_token withdrawn) {
    const auto asked_at = std::chrono::steady_clock::now();
    if (!interactive_) {
        return;  // nobody could choose: the promise goes now
    }
    auto paired = options_.radio ? options_.radio->find_paired_devices() : std::nullopt;
    if (!paired) {
        LogText(qv::kLogInfo,
                "activateProximity: no Bluetooth service or adapter, no device to choose");
        return;
    }
    desktop_.post([this, promise = std::move(promise), paired = std::move(*paired), asked_at,
                   withdrawn = std::move(withdrawn)] {
        AddProximityDevice(promise, paired, asked_at, withdrawn);
    });
}

void Application::StartBusyAnimation() {
    animation_.call_began();
}

void Application::StopBusyAnimation() {
    animation_.call_ended();
}

void Application::ShowInquiry(boost::shared_ptr<qv::inquiry_waiter> waiter,
                              std::chrono::steady_clock::time_point asked_at,
                              const std::stop_token& withdrawn) {
    if (withdrawn.stop_requested()) {
        return;  // nobody waits for the answer any more
    }
    auto prompt = InquiryPrompt::create(std::move(waiter));
    if (!prompt) {
        return;  // released unanswered: the API call answers at once
    }
    const int number = next_window_++;
    auto dialog =
        InquiryDialog::show(desktop_, std::move(prompt), options_.artwork.dialog_icon,
                            time_left(asked_at), [this, number] { dialogs_.erase(number); });
    if (dialog) {
        dialogs_.emplace(number, ShownInquiry{std::move(dialog), std::make_unique<Withdrawal>(
                                                                     *this, number, withdrawn)});
    }
}

void Application::AddProximityDevice(boost::shared_ptr<boost::promise<qv::ProximityDevice>> promise,
                                     std::vector<qv::platform::PairedBluetoothDevice> paired,
                                     std::chrono::steady_clock::time_point asked_at,
                                     const std::stop_token& withdrawn) {
    if (withdrawn.stop_requested()) {
        return;  // nobody waits for the device any more
    }
    try {
        qv::platform::DevicePickerSpec spec;
        spec.title = get_label("window.addproximity.title");
        spec.prompt = format_label("window.addproximity", "");
        spec.name_column = get_label("window.addproximity.name");
        spec.address_column = get_label("window.addproximity.address");
        spec.accept = get_label("window.addproximity.ok");
        spec.cancel = get_label("window.addproximity.cancel");
        spec.no_device = get_label("window.addproximity.nodevice");
        for (const auto& device : paired) {
            spec.devices.push_back({device.name, colon_address(device.address)});
        }
        const int number = next_window_++;
        spec.on_done = [this, number, promise, paired](std::vector<std::size_t> chosen) {
            // Only the first device chosen counts.
            if (!chosen.empty() && chosen.front() < paired.size()) {
                const auto& device = paired[chosen.front()];
                try {
                    promise->set_value(qv::ProximityDevice{
                        device.name, qv::device::v5::format_bluetooth_address(device.address)});
                } catch (...) {
                }
            }
            pickers_.erase(number);
        };
        // Once the API has stopped waiting, a device chosen would go nowhere
        // while the user believed it taken: the picker goes when the time is
        // up, and one that cannot be timed is not shown.
        const auto limit =
            desktop_.start_timer(time_left(asked_at), [this, number] { pickers_.erase(number); });
        if (!limit) {
            return;
        }
        auto window = desktop_.show_device_picker(std::move(spec));
        if (!window) {
            desktop_.stop_timer(*limit);
            return;
        }
        pickers_.emplace(number, std::make_unique<Picker>(
                                     desktop_, std::move(window), *limit,
                                     std::make_unique<Withdrawal>(*this, number, withdrawn)));
    } catch (...) {
        // No device then: the promise goes with the posted work.
    }
}

std::chrono::milliseconds Application::time_left(
    std::chrono::steady_clock::time_point asked_at) const {
    // The API's wait began when it asked, before the work waited in the UI
    // thread's queue.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked_at);
    return std::max(options_.user_wait_limit - waited, std::chrono::milliseconds(1));
}

void Application::show_frame(std::size_t frame) {
    if (!desktop_.interactive()) {
        return;
    }
    // An icon the tray refused is asked for again with the next frame.
    if (!tray_) {
        qv::platform::TraySpec spec;
        spec.id = options_.product_name;
        spec.tooltip =
            truncated(balloon_title(options_.product_name) + " " + kVersion, kTooltipLimit);
        spec.frames = options_.artwork.tray_frames;
        spec.menu = {{kCommandSettingsPage, get_label("menu.settings"), true},
                     {0, "", false},
                     {kCommandResourceFolder, get_label("menu.showresourcefolder"), false},
                     {kCommandExit, get_label("menu.exit"), false}};
        spec.on_command = [this](int command) { on_command(command); };
        tray_ = desktop_.create_tray_icon(spec);
    }
    if (tray_) {
        tray_->show_frame(frame);
    }
}

void Application::close_window(int number) {
    dialogs_.erase(number);
    pickers_.erase(number);
}

void Application::close_questions() {
    // Moved out first: closing a window must not find the map half taken apart.
    auto dialogs = std::move(dialogs_);
    auto pickers = std::move(pickers_);
    dialogs_.clear();
    pickers_.clear();
}

}  // namespace tevrin
