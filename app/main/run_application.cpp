#include "main/run_application.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "host/host_service.hpp"
#include "json/json_value.hpp"
#include "main/gtk_desktop.hpp"
#include "operations/labels.hpp"
#include "platform/bluetooth/bluetooth.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/desktop_session.hpp"
#include "platform/system/named_mutex.hpp"
#include "platform/system/owned_folder.hpp"
#include "platform/system/termination_signals.hpp"
#include "ui/application.hpp"
#include "ui/edition.hpp"
#include "ui/embedded_resources.hpp"
#include "update/handover.hpp"
#include "update/stage_argument.hpp"
#include "update/update_setting.hpp"
#include "update/update_stages.hpp"
#include "update/update_switches.hpp"
#include "update/updater.hpp"
#include "update/version.hpp"
#include "web/server/web_server.hpp"

#include <boost/make_shared.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace tevrin {
namespace {

constexpr int kBalloonTimeout = 8000;

// Set before main runs: the start-up's time limits count from when the user
// started the program, not from when its run sequence gets to them.
const std::chrono::steady_clock::time_point kProgramStart = std::chrono::steady_clock::now();

// By when, at start-up, the user has an agent whatever an update does.
constexpr std::chrono::seconds kStartupAnswerLimit{6};

// The display the program was given, X's first: its variable and its name.
struct GivenDisplay {
    const char* variable;
    std::string name;
};
std::optional<GivenDisplay> given_display() {
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') {
            return GivenDisplay{variable, value};
        }
    }
    return std::nullopt;
}

// Set before main runs, as early as the program can look: whether the display
// it was given answered then. One that no longer answers once the desktop is
// opened has gone away since, with the session it was started for (a
// log-out).
const bool kDisplayAtStart = given_display() && !qv::platform::desktop_session_ended();

// How long a display that GTK could not open may still take a connection
// while its server ends: the server closes its clients before it stops
// listening.
constexpr std::chrono::seconds kDisplayEndLimit{2};

// Whether the display no longer answers, now or within that time.
bool display_goes_away() {
    const auto limit = std::chrono::steady_clock::now() + kDisplayEndLimit;
    for (;;) {
        if (qv::platform::desktop_session_ended()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// With a display, the GTK desktop and the tray; without one, or when it cannot
// be opened, the local API alone. Nothing when the display has gone away
// since the program started: nobody is left to run for. A display that never
// answered ends the start: whoever gave it expects an icon that would never
// show.
std::unique_ptr<qv::platform::Desktop> make_session_desktop(const std::string& application) {
    if (const auto display = given_display()) {
        std::string error;
        if (auto desktop = load_gtk_desktop(application, error)) {
            return desktop;
        }
        if (display_goes_away()) {
            if (kDisplayAtStart) {
                return nullptr;
            }
            throw std::runtime_error("the display " + display->name + " (" + display->variable +
                                     ") does not answer; without " + display->variable +
                                     " the agent runs without a tray icon");
        }
        LogFormat(qv::kLogInfo, "No desktop (%s): running without a tray icon", error);
    }
    return qv::platform::make_headless_desktop();
}

// "Signal SIGTERM received".
std::string signal_reason(int number) {
    const char* name = ::sigabbrev_np(number);
    return std::string("Signal ") +
           (name != nullptr ? std::string("SIG") + name : std::to_string(number)) + " received";
}

// Why the program ends, in the log once, before the window takes this over.
class EndReason {
public:
    void tell(const std::string& reason) {
        if (!told_.exchange(true)) {
            LogFormat(qv::kLogInfo, "%s: the program ends", reason);
        }
    }

private:
    std::atomic<bool> told_{false};
};

ApplicationArtwork artwork() {
    ApplicationArtwork art;
    for (const auto& frame : settings::resources::kTrayFrames) {
        art.tray_frames.push_back({frame.data, static_cast<std::size_t>(frame.size)});
    }
    art.dialog_icon = {settings::resources::kFavicon.data,
                       static_cast<std::size_t>(settings::resources::kFavicon.size)};
    return art;
}

// Where the agent can be reached, for whoever started it from a terminal.
void announce(host::HostService& host, const std::string& product, bool interactive) {
    std::printf(
        "%s %s: local API on http://127.0.0.1:%u and https://127.0.0.1:%u (%s)\n"
        "Settings page: %s\n",
        product.c_str(), kVersion, host.plain_port(), host.tls_port(),
        interactive ? "tray icon shown" : "no display: running headless",
        host.settings_page_url().c_str());
    std::fflush(stdout);
}

// What earlier runs that ended without their exit (killed, crashed) left in the
// user's runtime folder; the files of a process that still runs, the other side
// of an update's hand-over for one, stay.
void remove_abandoned_runtime_files(const std::string& application) {
    const auto runtime = qv::platform::user_runtime_folder();
    if (!runtime) {
        return;
    }
    const int removed = qv::platform::remove_abandoned_folders(
        *runtime, qv::platform::icon_folder_prefix(application));
    if (removed > 0) {
        LogFormat(qv::kLogInfo, "Removed %s icon folders that earlier runs left",
                  std::to_string(removed));
    }
}

}  // namespace

std::optional<std::chrono::milliseconds> UserWaitLimitFromEnvironment() {
    const char* text = std::getenv("TEVRIN_USER_WAIT_SECONDS");
    if (text == nullptr) {
        return std::nullopt;
    }
    const std::string_view value(text);
    int seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error != std::errc() || end != value.data() + value.size() || seconds <= 0) {
        QV_THROW(qv::ParameterException,
                 "TEVRIN_USER_WAIT_SECONDS must be a whole number of seconds above 0, not \"" +
                     std::string(value) + "\"");
    }
    return std::chrono::seconds(seconds);
}

boost::shared_ptr<qv::update::UpdateSetting> make_update_setting() {
    const settings::UpdateLocations locations = settings::update_locations();
    auto setting = boost::make_shared<qv::update::UpdateSetting>();
    setting->default_location = locations.default_location;
    setting->fallback_location = locations.fallback_location;
    setting->control_file_path = locations.control_file_path;
    setting->archive_path_pattern = locations.archive_path_pattern;
    setting->executable_name = locations.executable_name;
    setting->archive_name = locations.archive_name;
    return setting;
}

std::chrono::steady_clock::time_point StartupDeadline() {
    return kProgramStart + kStartupAnswerLimit;
}

int RunApplication(const qv::CommandLineArguments& arguments,
                   const boost::shared_ptr<settings::ProductSetting>& settings,
                   qv::platform::NamedMutex& running, bool update_failed) {
    const auto update_setting = make_update_setting();
    if (arguments.has_option(qv::update::kInstallSwitch)) {
        qv::update::RunStageTwo(arguments.option_value(qv::update::kInstallSwitch), 0,
                                *update_setting, kVersion);
        return 0;
    }
    if (arguments.has_option(qv::update::kStageOneSwitch)) {
        const std::string value = arguments.option_value(qv::update::kStageOneSwitch);
        LogFormat(qv::kLogInfo, "Update stage one, argument: %s", value);
        const qv::update::StageOneArgument argument =
            qv::update::ToStageOneArgument(qv::json::read_json_object(value));
        qv::update::RunStageTwo(argument.calling_executable, argument.calling_process_id,
                                *update_setting, kVersion, {}, argument.startup_deadline);
        return 0;
    }

    // From here on Ctrl-C, SIGTERM and SIGHUP end the program in order at any
    // moment, the update check included: a signal that comes before there is
    // anything to stop is kept for the first handler set.
    qv::platform::TerminationSignals signals;
    EndReason end;
    remove_abandoned_runtime_files(settings->name);
    // The store is made or written only by a start that can listen: one that
    // finds every port taken ends leaving it as it was.
    qv::web::check_a_port_is_free(settings->plain_server_ports());
    qv::web::check_a_port_is_free(settings->tls_server_ports());
    host::HostService host(kVersion, settings);
    Application::Options options;
    if (const auto limit = UserWaitLimitFromEnvironment()) {
        host.set_user_wait_limit(*limit);
        options.user_wait_limit = *limit;
    }
    qv::update::UpdateSchedule schedule;
    schedule.startup_answer_limit = kStartupAnswerLimit;
    qv::update::Updater updater(&host.instance(), &host.database(), kVersion, update_setting,
                                schedule);
    // Right after an update, and while the installed version runs on trial,
    // the check is skipped: a version that did not install must not be
    // fetched again at once, and again, for ever. An update put off at
    // start-up is taken up as soon as the program runs.
    const bool finishing = arguments.has_option(qv::update::kCompleteSwitch);
    const bool on_trial = arguments.has_option(qv::update::kTrialSwitch);
    const bool put_off = arguments.has_option(qv::update::kPutOffSwitch);
    if (put_off) {
        try {
            const std::string version = arguments.option_value(qv::update::kPutOffSwitch);
            qv::update::ForgetHandover(host.database(), qv::update::ToVersion(version));
            LogFormat(qv::kLogInfo, "Update %s is taken up once the program runs", version);
        } catch (...) {
            LogFormat(qv::kLogError, "Update put off with no version: %s",
                      qv::describe_current_exception());
        }
        updater.check_soon();
    }
    {
        const qv::platform::TerminationHandler give_up_check(signals, [&updater, &end](int number) {
            end.tell(signal_reason(number));
            updater.stop();
        });
        if (!finishing && !on_trial && !put_off && updater.check_at_startup(kProgramStart)) {
            end.tell("An update takes over");
            return 0;
        }
    }
    if (signals.requested()) {
        return 0;
    }

    const std::unique_ptr<qv::platform::Desktop> desktop = make_session_desktop(settings->name);
    if (!desktop) {
        end.tell("The display " + given_display().value_or(GivenDisplay{"", ""}).name +
                 " went away");
        return 0;
    }
    // A later start on a display tells the person who finds no icon why.
    running.leave_note(std::string(desktop->interactive() ? kDesktopRunNote : kHeadlessRunNote) +
                       " " + std::to_string(::getpid()));
    desktop->set_exception_handler([](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            LogFormat(qv::kLogInfo, "Unhandled exception: %s", qv::describe_current_exception());
        }
    });
    options.product_name = settings->name;
    options.artwork = artwork();
    options.radio = qv::platform::system_bluetooth_radio();
    Application application(*desktop, host, updater, settings->user_data_path(),
                            std::move(options));
    application.Initialize();

    const std::string balloon_title = tevrin::balloon_title(settings->name);
    if (arguments.has_option("--install-complete")) {
        LogText(qv::kLogInfo, "Installation complete");
        application.ShowBalloon(
            {balloon_title, format_label("menu.showballoon", settings->name), kBalloonTimeout});
    }
    // The new version is told once its trial passed; a program that runs in
    // place of the update (never replaced, its trial failed) is told at once.
    const bool updated =
        finishing && qv::update::FinishUpdate(arguments.option_value(qv::update::kCompleteSwitch),
                                              0, *update_setting);
    if (((finishing && !updated) || update_failed) && !arguments.has_option("--install-complete")) {
        application.ShowBalloon(
            {balloon_title, format_label("update.putback", "") + kVersion, kBalloonTimeout});
    }
    std::optional<qv::update::TrialVerdict> verdict;

    // Runs once the loop has started, after Run has bound the servers' ports.
    desktop->post([&] {
        announce(host, settings->name, desktop->interactive());
        // Taking over means running: the update's stage two keeps the previous
        // program until the local API of this one answers, and then asks that
        // API whether it still answers.
        if ((finishing || on_trial) &&
            !qv::update::AcceptHandover(std::chrono::seconds(10), host.plain_port())) {
            application.OnExitRequested(
                "The update was given up by the program that started this one");
            return;
        }
        if (updated || on_trial) {
            verdict.emplace([&] {
                desktop->post([&] {
                    LogText(qv::kLogInfo, "Update complete.");
                    application.ShowBalloon({balloon_title,
                                             format_label("update.newversion", "") + kVersion,
                                             kBalloonTimeout});
                });
            });
        }
    });
    // Ctrl-C, SIGTERM and SIGHUP end the program the way the menu's Exit does.
    const qv::platform::TerminationHandler exit_on_signal(signals, [&application](int number) {
        application.OnExitRequested(signal_reason(number));
    });
    application.Run();
    // Its thread may post to the desktop: it ends before the desktop goes.
    verdict.reset();
    // A check that found an update may be calling the window through update-ready
    // right now: it ends before the window and the desktop go.
    updater.wait();
    application.Shutdown();
    host.join();
    return 0;
}

}  // namespace tevrin
