#include "main/entry.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "main/gtk_desktop.hpp"
#include "main/protocol_uri_forwarder.hpp"
#include "main/run_application.hpp"
#include "operations/product_identity.hpp"
#include "platform/desktop/desktop_session.hpp"
#include "platform/system/named_mutex.hpp"
#include "ui/application.hpp"
#include "ui/edition.hpp"
#include "ui/product_setting.hpp"
#include "update/handover.hpp"
#include "update/trial.hpp"
#include "update/update_switches.hpp"

#include <unistd.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace tevrin {

std::string running_mutex_name() {
    std::string guid = kProductGuid;
    std::transform(guid.begin(), guid.end(), guid.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return "TevrinRunningMutex_" + guid;
}

namespace {

constexpr int kStartFailed = 1;

// How long a desktop may take to show why the start failed: a notification
// daemon that does not answer would otherwise hold the exit for the bus's 25 s.
constexpr std::chrono::seconds kShowLimit{5};

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return true;
        }
    }
    return false;
}

// Someone who started the program from a menu or a link has no terminal to
// read: what ends the start is shown on the desktop too. GTK stays on this
// thread; a watch ends the process with `exit_code` should the desktop not
// answer in time.
void show_on_desktop(const std::string& product, const std::string& text, int exit_code) {
    std::mutex lock;
    std::condition_variable changed;
    bool shown = false;
    std::thread watch([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_for(guard, kShowLimit, [&] { return shown; })) {
            ::_exit(exit_code);
        }
    });
    std::string error;
    if (const auto desktop = load_gtk_desktop(product, error)) {
        qv::platform::Notification notice;
        notice.title = balloon_title(product);
        notice.text = text;
        // Stays until the person closes it.
        notice.timeout = std::chrono::milliseconds(0);
        desktop->notify(notice);
    }
    {
        const std::lock_guard<std::mutex> guard(lock);
        shown = true;
    }
    changed.notify_one();
    watch.join();
}

// Whatever ends the start is told in one line on standard error (and in the
// log, when there is one by then), with a display on the desktop too; the
// exit code says it failed.
int fail_start(const settings::ProductSetting& settings, const std::string& reason,
               bool on_desktop) {
    LogFormat(qv::kLogFatal, "Cannot start: %s", reason);
    std::fprintf(stderr, "moskeldemo: cannot start: %s\n", reason.c_str());
    if (on_desktop) {
        show_on_desktop(settings.name, settings.name + " cannot start: " + reason, kStartFailed);
    }
    return kStartFailed;
}

// A link whose call the running instance did not take up did nothing the
// person asked for: they are told, as of a failed start. The process that
// hands a link on writes no log (see below).
int tell_link_not_taken(const settings::ProductSetting& settings, const std::string& reason) {
    std::fprintf(stderr, "moskeldemo: the link was not carried out: %s\n", reason.c_str());
    if (has_display()) {
        show_on_desktop(
            settings.name,
            settings.name + " did not carry out the link: " + reason + ". Open it again later.",
            kStartFailed);
    }
    return kStartFailed;
}

// The process id of a run that left `note` in the lock when it runs without a
// display; nothing for any other run, or a note that does not read so.
std::optional<long> headless_run(const std::string& note) {
    const std::string prefix = std::string(kHeadlessRunNote) + " ";
    if (note.rfind(prefix, 0) != 0) {
        return std::nullopt;
    }
    const std::string_view id = std::string_view(note).substr(prefix.size());
    long pid = 0;
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), pid);
    if (error != std::errc() || end != id.data() + id.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

// Whatever it throws ends the start.
int run_entry(const qv::CommandLineArguments& arguments,
              const boost::shared_ptr<settings::ProductSetting>& settings) {
    const boost::filesystem::path folder = settings->user_data_path();

    // Held until the process ends, by every process of the program, including
    // those of an update. It guards the data folder itself, so that one agent
    // runs on one store whatever the environment of each start (a runtime
    // folder or none). A lock that cannot be had ends the start: running
    // without it could put two agents on one store.
    static qv::platform::NamedMutex running(running_mutex_name(), folder.string());
    const bool already_running = running.already_existed();

    // The hand-off comes before the log file is taken: the process that hands a
    // URI on leaves no line in the log it shares with the running instance, not
    // even the web client's own lines about ports that did not answer.
    const std::string scheme(kUriScheme);
    if (already_running && arguments.has_prefix(scheme)) {
        const std::string not_taken = ProtocolUriForwarder(settings->plain_server_ports())
                                          .forward(arguments.find_with_prefix(scheme));
        return not_taken.empty() ? 0 : tell_link_not_taken(*settings, not_taken);
    }

    const std::filesystem::path log_folder = folder.string();
    qv::add_log_target(boost::make_shared<qv::FileLogTarget>(
        log_folder / settings->log_file_name, log_folder / settings->old_log_file_name,
        settings->log_size_limit));
    // A malformed setting of the environment ends the start before anything
    // runs.
    settings::update_locations();
    const bool updating = qv::update::is_update_process(arguments);
    if (already_running && !updating) {
        const std::string message = settings->name + " already running, aborting..";
        LogText(qv::kLogInfo, message.c_str());
        // Whoever started it from a terminal sees why nothing more happens.
        std::fprintf(stderr, "%s\n", message.c_str());
        // Started on a display, and the one that runs has no icon to show
        // (started without a display, as over ssh): the person who looks for
        // the icon learns why there is none, and what to do.
        if (const auto headless = headless_run(running.note());
            headless && has_display() && !qv::platform::desktop_session_ended()) {
            const std::string told =
                settings->name + " runs already without a display, so it shows no tray icon: end " +
                "it (process " + std::to_string(*headless) + ") and start " + settings->name +
                " again to have its icon";
            LogText(qv::kLogInfo, told.c_str());
            std::fprintf(stderr, "%s\n", told.c_str());
            show_on_desktop(settings->name, told, 0);
        }
        return 0;
    }

    // A process that an update started holds the role from here on: the one
    // that started it may end now. The updated program, and a run on trial,
    // tell it only once their local API answers (RunApplication).
    const bool on_trial = qv::update::is_run_on_trial(arguments);
    if (!on_trial && !qv::update::AcceptHandover()) {
        LogText(qv::kLogInfo, "The update was given up by the program that started this one");
        return 0;
    }

    LogFormat(qv::kLogInfo, "Version: %s", std::string(kVersion));
    // An update of the installation on trial that nobody watches any more is
    // carried on by this start, which then watches the run of the new program
    // it starts instead of running the agent itself.
    bool update_failed = false;
    if (!updating) {
        try {
            const qv::update::TrialPart part =
                qv::update::TakePartInTrial(*make_update_setting(), StartupDeadline());
            if (part.exit_code) {
                return *part.exit_code;
            }
            update_failed = part.update_failed;
        } catch (...) {
            // The installed program runs all the same; whoever started it is told.
            const std::string why = qv::describe_current_exception_in_one_line();
            LogFormat(qv::kLogError, "The update's trial was not looked at: %s", why);
            std::fprintf(stderr, "moskeldemo: the update's trial was not looked at: %s\n",
                         why.c_str());
        }
    }
    return RunApplication(arguments, settings, running, update_failed);
}

}  // namespace

int RunEntry(const qv::CommandLineArguments& arguments) {
    const auto settings = boost::make_shared<settings::ProductSetting>();
    try {
        return run_entry(arguments, settings);
    } catch (...) {
        // The processes of an update's stages work for a program that runs on
        // when they fail: the person has nothing to be told on the desktop.
        const bool update_stage = arguments.has_option(qv::update::kInstallSwitch) ||
                                  arguments.has_option(qv::update::kStageOneSwitch);
        return fail_start(*settings, qv::describe_current_exception_in_one_line(),
                          !update_stage && has_display());
    }
}

}  // namespace tevrin
