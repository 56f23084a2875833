// A stand-in for the agent in the hand-over tests: built from the update code
// at two versions, it starts, serves the update switches, checks and runs like
// the agent's run sequence and logs like it ("Version: %s", the stage lines,
// "Update complete."), with the parts that have nothing to do with the update
// (the window, the local API) left out. Its settings come from the environment
// of the test that starts it, which the three processes share:
//
//   TEVRIN_TEST_AGENT_HOME        folder of the log ("agent.log"), the database
//                                 and the single-instance lock
//   TEVRIN_TEST_UPDATE_DEFAULT    default location, e.g. "//localhost:4430/moskel"
//   TEVRIN_TEST_UPDATE_FALLBACK   fallback location
//   TEVRIN_TEST_AGENT_PORT        first of the three ports it listens on
//   TEVRIN_TEST_AGENT_CHECK       "startup" (the default) or "periodic": where the
//                                 check runs that finds the update
//   TEVRIN_TEST_AGENT_RUN_MS      how long a normal run lasts (default 1000, and
//                                 30000 for a periodic one, which ends early
//                                 for its update)
//   TEVRIN_TEST_STAGE_WAIT_MS     how long stage two waits for the old program
//   TEVRIN_TEST_TAKE_OVER_MS      how long a stage waits for the next to take over
//   TEVRIN_TEST_AGENT_BROKEN      a version that, started to complete an update
//                                 or to run on trial, ends at once with exit
//                                 code 3
//   TEVRIN_TEST_AGENT_SILENT      a version that, started to complete an update
//                                 or to run on trial, holds the role but never
//                                 takes over ("Took over" is logged when it does)
//   TEVRIN_TEST_AGENT_CRASH       "<version>:<ms>": a process of that version
//                                 that runs on trial ends by SIGSEGV that long
//                                 after it has taken over
//   TEVRIN_TEST_INSTALL_MS        what stage two may take at start-up
//   TEVRIN_TEST_STAGE_TWO_DELAY_MS how long a stage two started at start-up
//                                 waits before it goes on
//   TEVRIN_TEST_TRIAL_MS          how long a run on trial is watched once it
//                                 has taken over
//   TEVRIN_TEST_STARTUP_ANSWER_MS by when, from its start, the user must have
//                                 an agent (default three minutes)
//   TEVRIN_TEST_AGENT_NO_PUT_OFF  a version that, as an earlier release would,
//                                 takes a start with "--update-put-off" for a
//                                 plain one
//
// Where the agent shows the balloon that the update could not be installed,
// it logs "Told: the update could not be installed".
#include "client_api/tevrin_instance.hpp"
#include "core/command_line.hpp"
#include "core/exception.hpp"
#include "core/log.hpp"
#include "database/database_connection.hpp"
#include "database/database_schema.hpp"
#include "json/json_value.hpp"
#include "platform/system/named_mutex.hpp"
#include "update/handover.hpp"
#include "update/stage_argument.hpp"
#include "update/trial.hpp"
#include "update/update_setting.hpp"
#include "update/update_stages.hpp"
#include "update/update_switches.hpp"
#include "update/updater.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// As the agent: the start-up's limits count from the program's start.
const std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::now();

std::string environment(const char* name, const std::string& fallback = {}) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

// By when, from the start, the user has an agent. The hand-over tests mostly
// time nothing of the start-up: an archive of tens of megabytes on a loaded
// machine may take long.
std::chrono::milliseconds startup_answer_limit() {
    return std::chrono::milliseconds(
        std::stoi(environment("TEVRIN_TEST_STARTUP_ANSWER_MS", "180000")));
}

// The descriptors this process was started with, before it opens any.
std::string open_descriptors() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return "unknown";
    }
    std::vector<int> numbers;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && std::stoi(name) != ::dirfd(folder)) {
            numbers.push_back(std::stoi(name));
        }
    }
    ::closedir(folder);
    std::sort(numbers.begin(), numbers.end());
    std::string list;
    for (const int number : numbers) {
        list += (list.empty() ? "" : " ") + std::to_string(number);
    }
    return list;
}

boost::shared_ptr<qv::update::UpdateSetting> setting_from_environment() {
    auto setting = boost::make_shared<qv::update::UpdateSetting>();
    setting->default_location = environment("TEVRIN_TEST_UPDATE_DEFAULT");
    setting->fallback_location = environment("TEVRIN_TEST_UPDATE_FALLBACK");
    setting->control_file_path = "windows/update.json";
    setting->archive_path_pattern = "windows/%1%.%2%.%3%/MoskelDemoUpdate.zip";
    setting->executable_name = "moskeldemo";
    setting->archive_name = "MoskelDemoUpdate.zip";
    return setting;
}

// Binds the first free port of three, like the agent's local servers, with a
// socket that (as Asio makes it) a started program would inherit unless the
// start closes it.
class Listener {
public:
    explicit Listener(unsigned short first_port) : acceptor_(io_) {
        for (unsigned short port = first_port; port < first_port + 3; ++port) {
            boost::system::error_code error;
            const boost::asio::ip::tcp::endpoint endpoint(
                boost::asio::ip::make_address("127.0.0.1"), port);
            acceptor_.open(endpoint.protocol(), error);
            if (!error) {
                acceptor_.bind(endpoint, error);
            }
            if (!error) {
                acceptor_.listen(16, error);
            }
            if (!error) {
                LogFormat(qv::kLogInfo, "Listening on port %s", std::to_string(port));
                return;
            }
            acceptor_.close(error);
        }
        LogText(qv::kLogError, "No port free");
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

qv::update::WaitLimits limits_from_environment() {
    qv::update::WaitLimits limits;
    const std::string give_up = environment("TEVRIN_TEST_STAGE_WAIT_MS");
    if (!give_up.empty()) {
        limits.give_up = std::chrono::milliseconds(std::stoi(give_up));
    }
    const std::string take_over = environment("TEVRIN_TEST_TAKE_OVER_MS");
    if (!take_over.empty()) {
        limits.take_over = std::chrono::milliseconds(std::stoi(take_over));
    }
    const std::string trial = environment("TEVRIN_TEST_TRIAL_MS");
    if (!trial.empty()) {
        limits.trial = std::chrono::milliseconds(std::stoi(trial));
    }
    const std::string install = environment("TEVRIN_TEST_INSTALL_MS");
    if (!install.empty()) {
        limits.install = std::chrono::milliseconds(std::stoi(install));
    }
    return limits;
}

void run(const qv::CommandLineArguments& arguments, const fs::path& home, bool update_failed) {
    const auto setting = setting_from_environment();
    const qv::update::WaitLimits limits = limits_from_environment();
    if (arguments.has_option(qv::update::kInstallSwitch)) {
        qv::update::RunStageTwo(arguments.option_value(qv::update::kInstallSwitch), 0, *setting,
                                AGENT_VERSION, limits);
        return;
    }
    if (arguments.has_option(qv::update::kStageOneSwitch)) {
        const std::string value = arguments.option_value(qv::update::kStageOneSwitch);
        LogFormat(qv::kLogInfo, "Update stage one, argument: %s", value);
        const qv::update::StageOneArgument argument =
            qv::update::ToStageOneArgument(qv::json::read_json_object(value));
        // A stage two slow at start-up, as on a loaded machine.
        const std::string delay = environment("TEVRIN_TEST_STAGE_TWO_DELAY_MS");
        if (argument.startup_deadline && !delay.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(delay)));
        }
        qv::update::RunStageTwo(argument.calling_executable, argument.calling_process_id, *setting,
                                AGENT_VERSION, limits, argument.startup_deadline);
        return;
    }

    sqlite3pp::database database;
    qv::database::DatabaseConnection connection(&database, home.string());
    qv::database::DatabaseSchema(connection).EnsureSchema();
    qv::tevrin_instance instance("token");
    instance.set_application_label("MoskelDemo");
    instance.set_application_version(AGENT_VERSION);

    // After qv::update::kCompleteSwitch, on trial and after a put-off the start-up
    // check is skipped: a version that did not install must not be fetched
    // again at once, and again, for ever.
    const bool finishing = arguments.has_option(qv::update::kCompleteSwitch);
    const bool on_trial = arguments.has_option(qv::update::kTrialSwitch);
    const bool put_off = arguments.has_option(qv::update::kPutOffSwitch);
    const bool periodic =
        !finishing && !on_trial && !put_off && environment("TEVRIN_TEST_AGENT_CHECK") == "periodic";
    qv::update::UpdateSchedule schedule;
    // The hand-over tests time nothing of the start-up check: an archive of
    // tens of megabytes on a loaded machine may take it past its limit.
    schedule.startup_limit = std::chrono::minutes(2);
    schedule.startup_answer_limit = startup_answer_limit();
    if (periodic) {
        schedule.interval = qv::JobInterval(0, 0, 0, 1);
        schedule.wake_period = boost::chrono::milliseconds(50);
    }
    qv::update::Updater updater(&instance, &connection, AGENT_VERSION, setting, std::move(schedule),
                                limits);
    if (put_off) {
        qv::update::ForgetHandover(
            connection, qv::update::ToVersion(arguments.option_value(qv::update::kPutOffSwitch)));
        updater.check_soon();
    }
    if (!finishing && !on_trial && !put_off && !periodic && updater.check_at_startup(kStart)) {
        LogText(qv::kLogInfo, "Ending for the update");
        return;
    }
    const bool updated =
        finishing &&
        qv::update::FinishUpdate(arguments.option_value(qv::update::kCompleteSwitch), 0, *setting);
    // Where the agent shows its balloon that the update was not installed.
    if ((finishing && !updated) || update_failed) {
        LogText(qv::kLogInfo, "Told: the update could not be installed");
    }

    const Listener listener(
        static_cast<unsigned short>(std::stoi(environment("TEVRIN_TEST_AGENT_PORT", "0"))));
    // As the agent: the updated program takes over once it serves.
    if ((finishing || on_trial) && environment("TEVRIN_TEST_AGENT_SILENT") == AGENT_VERSION) {
        std::this_thread::sleep_for(std::chrono::minutes(10));
    }
    if ((finishing || on_trial) && !qv::update::AcceptHandover()) {
        LogText(qv::kLogInfo, "The update was given up by the program that started this one");
        return;
    }
    if (finishing || on_trial) {
        LogText(qv::kLogInfo, "Took over");
    }
    // A faulty release: it fails after it has taken over.
    const std::string crash = environment("TEVRIN_TEST_AGENT_CRASH");
    if ((finishing || on_trial) && crash.rfind(std::string(AGENT_VERSION) + ":", 0) == 0) {
        const int after = std::stoi(crash.substr(crash.find(':') + 1));
        std::thread([after] {
            std::this_thread::sleep_for(std::chrono::milliseconds(after));
            std::signal(SIGSEGV, SIG_DFL);
            std::raise(SIGSEGV);
        }).detach();
    }
    std::optional<qv::update::TrialVerdict> verdict;
    if (updated || on_trial) {
        verdict.emplace([] { LogText(qv::kLogInfo, "Update complete."); });
    }
    std::mutex lock;
    std::condition_variable changed;
    bool update_ready = false;
    updater.connect_update_ready([&] {
        updater.stop();
        const std::lock_guard<std::mutex> guard(lock);
        update_ready = true;
        changed.notify_all();
    });
    updater.start();
    // A periodic check is first due a second after the start: give it time.
    const std::chrono::milliseconds run_time(
        std::stoi(environment("TEVRIN_TEST_AGENT_RUN_MS", periodic ? "30000" : "1000")));
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, run_time, [&] { return update_ready; });
    if (update_ready) {
        LogText(qv::kLogInfo, "Ending for the update");
    }
    guard.unlock();
    verdict.reset();
}

}  // namespace

int main() {
    if (environment("TEVRIN_TEST_AGENT_BROKEN") == AGENT_VERSION &&
        (qv::CommandLineArguments().has_option(qv::update::kCompleteSwitch) ||
         qv::CommandLineArguments().has_option(qv::update::kTrialSwitch))) {
        return 3;
    }
    const std::string inherited = open_descriptors();
    // As the agent's entry: every process holds the single-instance role for its
    // life, from before its first line in the log, in its data folder; only
    // those of an update run beside another.
    const fs::path home = environment("TEVRIN_TEST_AGENT_HOME", ".");
    const qv::platform::NamedMutex running("TevrinRunningMutex_TEST", home);
    qv::add_log_target(boost::make_shared<qv::FileLogTarget>(
        (home / "agent.log").string(), (home / "agent.old.log").string(), 500000));
    LogFormat(qv::kLogInfo, "Version: %s", AGENT_VERSION);
    LogFormat(qv::kLogInfo, "Started with descriptors: %s", inherited);
    try {
        const qv::CommandLineArguments arguments;
        // A previous release that does not know the put-off switch takes
        // such a start for a plain one.
        const bool updating = qv::update::is_update_process(arguments) &&
                              !(environment("TEVRIN_TEST_AGENT_NO_PUT_OFF") == AGENT_VERSION &&
                                arguments.has_option(qv::update::kPutOffSwitch));
        const bool on_trial = qv::update::is_run_on_trial(arguments);
        qv::update::TrialPart part;
        if (running.already_existed() && !updating) {
            LogText(qv::kLogInfo, "MoskelDemo already running, aborting..");
        } else if (!on_trial && !qv::update::AcceptHandover()) {
            LogText(qv::kLogInfo, "The update was given up by the program that started this one");
        } else if (!updating && (part = qv::update::TakePartInTrial(*setting_from_environment(),
                                                                    kStart + startup_answer_limit(),
                                                                    limits_from_environment()))
                                    .exit_code) {
            LogText(qv::kLogInfo, "Watched a run on trial");
        } else {
            run(arguments, home, part.update_failed);
        }
    } catch (...) {
        LogFormat(qv::kLogFatal, "Unhandled exception: %s", qv::describe_current_exception());
    }
    LogText(qv::kLogInfo, "Exiting");
    return 0;
}
