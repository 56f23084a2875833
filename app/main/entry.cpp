#include "main/entry.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "database/database_connection.hpp"
#include "database/errors.hpp"
#include "database/sqlite3pp.hpp"
#include "main/gtk_desktop.hpp"
#include "main/protocol_uri_forwarder.hpp"
#include "main/run_application.hpp"
#include "operations/product_identity.hpp"
#include "platform/desktop/desktop_session.hpp"
#include "platform/system/known_folders.hpp"
#include "platform/system/named_mutex.hpp"
#include "platform/system/registry.hpp"
#include "platform/text/code_page.hpp"
#include "ui/application.hpp"
#include "ui/edition.hpp"
#include "ui/product_setting.hpp"
#include "update/handover.hpp"
#include "update/trial.hpp"
#include "update/update_switches.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/exception/get_error_info.hpp>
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

// Every variable of the environment the agent reads is looked at before
// anything is made or written: a value it cannot take ends the start with a
// line that names the variable, rather than a start that quietly goes
// another way.
void check_environment() {
    qv::platform::known_folder_path(qv::platform::KnownFolder::local_app_data);
    qv::platform::known_folder_path(qv::platform::KnownFolder::common_app_data);
    qv::platform::ansi_code_page();
    UserWaitLimitFromEnvironment();
    qv::platform::check_registry_file();
    settings::update_locations();
}

// Which of the store's files this user cannot read and write, said with its
// owner and mode: SQLite names the database whichever of them it failed on.
std::optional<std::string> inaccessible_store_file(const std::string& store) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const std::string file = store + suffix;
        struct stat status {};
        if (::lstat(file.c_str(), &status) != 0) {
            continue;
        }
        if (::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", status.st_mode & 07777u);
            return "the store's file " + file + " belongs to user " +
                   std::to_string(status.st_uid) + " (mode " + mode +
                   ") and this user cannot write it";
        }
    }
    return std::nullopt;
}

// A failure of the store in words a person can act on: the file, what is the
// matter with it, and for a store that cannot be read what to do. SQLite's
// own words stay in the log.
std::string describe_store_failure(const std::string& store, const std::string& text,
                                   std::optional<long> code) {
    const int primary = code ? static_cast<int>(*code & 0xff) : -1;
    const bool damaged = primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ||
                         text == sqlite3_errstr(SQLITE_CORRUPT) ||
                         text == sqlite3_errstr(SQLITE_NOTADB);
    const std::string move_aside = "; move it aside to start afresh with an empty store";
    if (damaged) {
        return "the store " + store + " is damaged or is not this program's" + move_aside;
    }
    struct stat status {};
    if (::lstat(store.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        return "the store " + store + " is not a file" + move_aside;
    }
    if (auto inaccessible = inaccessible_store_file(store)) {
        return *inaccessible;
    }
    return "cannot use the store " + store + ": " + text;
}

// The file a database error names, else the store.
std::string named_file(const boost::exception& error, const std::string& store) {
    const std::string* file = boost::get_error_info<qv::ErrorFile>(error);
    return file != nullptr && !file->empty() ? *file : store;
}

// The line that tells why the start ended.
std::string describe_start_failure(const std::string& store) {
    try {
        throw;
    } catch (const qv::database::SqlConnectException& error) {
        const long* code = boost::get_error_info<qv::ErrorCode>(error);
        const std::string* text = boost::get_error_info<qv::ErrorText>(error);
        // Without a code it says itself what it refused (a link at the name).
        if (code == nullptr) {
            return qv::describe_current_exception_in_one_line();
        }
        return describe_store_failure(
            named_file(error, store),
            text != nullptr ? *text : sqlite3_errstr(static_cast<int>(*code)), *code);
    } catch (const qv::database::SqlQueryException& error) {
        const long* code = boost::get_error_info<qv::ErrorCode>(error);
        const std::string* text = boost::get_error_info<qv::ErrorText>(error);
        return describe_store_failure(named_file(error, store),
                                      text != nullptr ? *text
                                      : code != nullptr
                                          ? std::string(sqlite3_errstr(static_cast<int>(*code)))
                                          : qv::describe_current_exception_in_one_line(),
                                      code != nullptr ? std::optional<long>(*code) : std::nullopt);
    } catch (const sqlite3pp::database_error& error) {
        return describe_store_failure(store, error.what(), std::nullopt);
    } catch (...) {
        return qv::describe_current_exception_in_one_line();
    }
}

// Whatever it throws ends the start.
int run_entry(const qv::CommandLineArguments& arguments,
              const boost::shared_ptr<settings::ProductSetting>& settings) {
    check_environment();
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
        std::string store;
        try {
            if (const auto local =
                    qv::platform::known_folder_path(qv::platform::KnownFolder::local_app_data)) {
                store = (*local / settings->name / qv::database::kDatabaseFileName).string();
            }
        } catch (...) {
        }
        const std::string reason = describe_start_failure(store);
        // The words of the library that failed, for whoever reads the log.
        if (const std::string detail = qv::describe_current_exception_in_one_line();
            detail != reason) {
            LogFormat(qv::kLogError, "The start failed: %s", detail);
        }
        return fail_start(*settings, reason, !update_stage && has_display());
    }
}

}  // namespace tevrin
