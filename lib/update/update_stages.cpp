#include "update/update_stages.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "json/json_value.hpp"
#include "platform/desktop/desktop_session.hpp"
#include "platform/system/executable_file.hpp"
#include "platform/system/process.hpp"
#include "platform/system/termination_signals.hpp"
#include "platform/system/tick_count.hpp"
#include "platform/system/unique_fd.hpp"
#include "proxy_store/proxy_setting_mapper.hpp"
#include "update/application_process.hpp"
#include "update/download.hpp"
#include "update/errors.hpp"
#include "update/handover.hpp"
#include "update/installation.hpp"
#include "update/stage_argument.hpp"
#include "update/update_switches.hpp"
#include "update/working_folder.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <system_error>

namespace qv::update {
namespace fs = std::filesystem;

namespace {

// The least time a hand-over gets, whatever bounds the check that found it.
constexpr std::chrono::seconds kShortestHandover{1};

void download_archive(const WorkingFolder& folder, const web::ProxySetting& proxy,
                      const std::string& user_agent, const UpdateSetting& setting,
                      const Version& version) {
    const std::string archive = (boost::format(setting.archive_path_pattern) % version.major %
                                 version.minor % version.build)
                                    .str();
    // Whatever an earlier attempt left goes first: only this download is unpacked.
    const auto attempt = [&](const std::string& location) {
        fs::remove_all(folder.archive_path());
        download_file(proxy, web::append_path(web::Uri(location), archive), user_agent,
                      folder.archive_path());
    };
    try {
        attempt(setting.default_location);
    } catch (...) {
        LogFormat(kLogInfo, "Update download failed at the default location: %s",
                  describe_current_exception());
        attempt(setting.fallback_location);
    }
}

// The path a process's file had when it started: a file renamed over since
// (another update) reads "<path> (deleted)" in /proc, and that name leads
// nowhere, while the path itself leads to the program installed there now.
fs::path live_path(const fs::path& path) {
    static const std::string kDeleted = " (deleted)";
    const std::string text = path.string();
    if (text.size() > kDeleted.size() &&
        text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0 &&
        !fs::exists(path)) {
        return text.substr(0, text.size() - kDeleted.size());
    }
    return path;
}

bool same_contents(const fs::path& left, const fs::path& right) {
    std::ifstream a(left, std::ios::binary);
    std::ifstream b(right, std::ios::binary);
    if (!a || !b) {
        return false;
    }
    std::array<char, 64 * 1024> left_block;
    std::array<char, 64 * 1024> right_block;
    for (;;) {
        a.read(left_block.data(), left_block.size());
        b.read(right_block.data(), right_block.size());
        if (a.gcount() != b.gcount() ||
            !std::equal(left_block.begin(), left_block.begin() + a.gcount(), right_block.begin())) {
            return false;
        }
        if (a.gcount() == 0) {
            return a.eof() && b.eof();
        }
    }
}

}  // namespace

void RunStageOne(const qv::tevrin_instance& instance, qv::database::DatabaseConnection& connection,
                 const UpdateSetting& setting, const Version& version, const WaitLimits& limits,
                 std::optional<std::chrono::steady_clock::time_point> startup_deadline) {
    const web::ProxySetting proxy = web::ProxyDataStoreMapper(connection).GetProxySetting();
    const WorkingFolder folder(setting);
    download_archive(folder, proxy, instance.user_agent(), setting, version);
    try {
        folder.unpack_executable();
        const StageOneArgument argument{current_application_path().string(),
                                        static_cast<int>(platform::current_process_id()),
                                        startup_deadline};
        // The check's bounds hold the hand-over too: at start-up the user waits
        // for the local API, and an exit does not wait at all. A second at least,
        // or a download that used up the start-up limit would leave a working
        // program no chance, and the version would wait 12 hours for nothing.
        std::stop_token stop;
        auto deadline = std::chrono::steady_clock::time_point::max();
        if (const DownloadBounds* bounds = DownloadBounds::current()) {
            stop = bounds->stop();
            deadline =
                std::max(bounds->deadline(), std::chrono::steady_clock::now() + kShortestHandover);
        }
        // At start-up the user waits: a hand-over that could not leave the new
        // program its time and the previous one its restart within the start
        // waits until the program runs, and is no failure of the version.
        if (startup_deadline &&
            std::chrono::steady_clock::now() > LatestStartupHandOver(*startup_deadline, limits)) {
            QV_THROW(UpdatePutOff, "Update " + to_text(version) +
                                       " put off: too late to hand it over within the start");
        }
        RememberHandover(connection, version);
        HandOver(folder.executable_path(),
                 {kStageOneSwitch, json::write_json_value(WriteStageOneArgument(argument))},
                 limits.take_over, stop, deadline);
    } catch (...) {
        // Nothing of an update that cannot go on is kept for a later attempt.
        folder.remove_files();
        throw;
    }
}

std::chrono::steady_clock::time_point LatestStartupHandOver(
    std::chrono::steady_clock::time_point startup_deadline, const WaitLimits& limits) {
    return startup_deadline - limits.least_take_over - limits.restart - limits.install;
}

void RunStageTwo(const fs::path& old_executable, int process_id, const UpdateSetting& setting,
                 const std::string& version, const WaitLimits& limits,
                 std::optional<std::chrono::steady_clock::time_point> startup_deadline) {
    if (!old_executable.is_absolute()) {
        QV_THROW(qv::ParameterException,
                 "Update stage two needs the absolute path of the installed executable, not \"" +
                     old_executable.string() + "\"");
    }
    check_file_names(setting);
    // The user logging out ends stage two at any point; until the new program
    // has taken over, the trial stays open for the next start.
    const StopOnTermination stop;
    const fs::path source = current_application_path();
    const Installation installation(old_executable.parent_path() / setting.executable_name);
    const std::vector<std::string> arguments = {kCompleteSwitch, source.string()};
    const auto start_old_as_it_is = [&](const std::vector<std::string>& with) {
        const fs::path old = live_path(old_executable);
        if (platform::desktop_session_ended()) {
            LogFormat(kLogInfo, "Nothing started: the user's session has ended (%s as it is)",
                      old.string());
            return;
        }
        HandOver(old, with, limits.take_over, stop.token());
    };

    // The copy is what takes time: it is made while the old program ends.
    fs::path staged;
    std::optional<std::error_code> copy_error;
    try {
        staged = installation.stage(source);
    } catch (const std::system_error& error) {
        copy_error = error.code();
        LogFormat(kLogError, "Update not installed: %s", error.what());
    }
    struct RemoveStaged {
        const fs::path& staged;
        ~RemoveStaged() {
            std::error_code ignored;
            if (!staged.empty()) {
                fs::remove(staged, ignored);
            }
        }
    } remove_staged{staged};

    // The starter's end of the hand-over closes when it has ended, whoever else
    // (another user of the installation) runs the same file.
    const std::optional<bool> starter_ended =
        WaitForStarterToEnd(old_executable, limits.poll, limits.give_up, stop.token());
    const bool old_ended = starter_ended
                               ? *starter_ended
                               : WaitWhileProgramRunning(old_executable, process_id, limits);
    if (stop.requested()) {
        LogText(kLogInfo, "Update given up: stage two was asked to end");
        return;
    }
    if (!old_ended) {
        LogFormat(kLogError, "Update given up: starting the installed program %s as it is",
                  old_executable.string());
        start_old_as_it_is(arguments);
        return;
    }
    const bool too_late = startup_deadline && std::chrono::steady_clock::now() +
                                                      limits.least_take_over + limits.restart >
                                                  *startup_deadline;

    std::optional<TrialRecord> record;
    std::optional<TrialWatch> watch;
    {
        const InstallationLock lock(installation, limits.decide_lock);
        if (!lock.held()) {
            // Without the lock nothing is decided: no record is written that
            // no later process could take part in.
            LogFormat(kLogError, "Update not installed: %s", lock.why());
            start_old_as_it_is(arguments);
            return;
        }
        record = installation.open_trial();
        try {
            if (record) {
                // Another user's update of the same installation put a version
                // on trial: this one runs it on trial too, and adds no other.
                log_message(kLogInfo, "The trial of " + record->version + " is open: " + version +
                                          " is not installed beside it");
            } else if (!copy_error) {
                record = installation.begin_trial(staged, version);
                staged.clear();
            }
            if (record && !too_late) {
                bool others = false;
                watch.emplace(installation, others);
            }
        } catch (const std::system_error& error) {
            copy_error = error.code();
            LogFormat(kLogError, "Update not installed: %s", error.what());
            if (record && staged.empty() && !watch) {
                installation.drop(*record);
            }
            record.reset();
        }
    }
    if (!record) {
        log_message(kLogError, std::string("Copy file error: ") + copy_error->category().name() +
                                   ":" + std::to_string(copy_error->value()));
        start_old_as_it_is(arguments);
        return;
    }
    if (too_late) {
        // The trial waits on disk: the installed program, handed the role now,
        // takes the update up once it runs, and any later start carries it on.
        LogFormat(kLogInfo, "Update %s put off: too late to install it within the start", version);
        start_old_as_it_is({kPutOffSwitch, version});
        return;
    }
    const TrialOutcome outcome = RunOnTrial(
        installation, *record, {arguments, startup_deadline, false}, limits, stop.token());
    if (outcome.needs_agent) {
        // Only a trial over without its new program is a failure the
        // installed program tells of. After a kill, or a decision not had, the
        // trial stays open for the next start, and it says nothing of it.
        start_old_as_it_is(
            outcome.end == TrialEnd::failed ? arguments : std::vector<std::string>{kTrialSwitch});
    }
}

bool FinishUpdate(const fs::path& stage_two_executable, int process_id,
                  const UpdateSetting& setting, const WaitLimits& limits) {
    if (!HandoverPending() && !WaitWhileProgramRunning(stage_two_executable, process_id, limits)) {
        return false;
    }
    // Not by the running file's name: another update may have renamed a file
    // over it since, and its name then leads elsewhere or nowhere.
    const bool updated = same_contents(platform::running_executable_file(), stage_two_executable);
    try {
        WorkingFolder(setting).remove_files();
    } catch (...) {
        LogFormat(kLogError, "Update files not removed: %s", describe_current_exception());
    }
    if (!updated) {
        LogFormat(kLogError, "Update failed: %s is not the new version",
                  current_application_path().string());
    }
    return updated;
}

bool WaitWhileProgramRunning(const fs::path& program, int process_id, const WaitLimits& limits) {
    const std::uint64_t start = platform::tick_count_ms();
    while (IsProgramRunning(program, process_id)) {
        if (platform::tick_count_ms() - start >=
            static_cast<std::uint64_t>(limits.give_up.count())) {
            LogFormat(kLogError, "Gave up waiting for %s", program.string());
            return false;
        }
        LogFormat(kLogInfo, "Program running: %s", program.string());
        boost::this_thread::sleep_for(boost::chrono::milliseconds(limits.poll.count()));
    }
    return true;
}

bool IsProgramRunning(const fs::path& program, int /*process_id*/) {
    std::error_code error;
    if (!fs::exists(fs::status(program, error))) {
        return false;
    }
    // Without its owner's write right a running program could not be told
    // from a free one: both refuse to be opened for writing.
    fs::permissions(program, fs::perms::owner_write, fs::perm_options::add, error);
    return platform::executable_in_use(program);
}

}  // namespace qv::update
