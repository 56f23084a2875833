#include "update/update_stages.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "json/json_value.hpp"
#include "platform/system/executable_file.hpp"
#include "platform/system/process.hpp"
#include "platform/system/termination_signals.hpp"
#include "platform/system/tick_count.hpp"
#include "platform/system/unique_fd.hpp"
#include "proxy_store/proxy_setting_mapper.hpp"
#include "update/application_process.hpp"
#include "update/download.hpp"
#include "update/handover.hpp"
#include "update/stage_argument.hpp"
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

std::error_code last_error() {
    return {errno, std::system_category()};
}

// Copies `source` to a new file beside `target` and renames it over `target`,
// so that the installed program is at every moment either the old one or the
// whole new one, never a half-written file. What stood at `target` stays
// beside it under the name `previous` gets (empty when nothing could be kept),
// until the new program has taken over.
std::error_code replace_file(const fs::path& source, const fs::path& target, fs::path& previous) {
    const platform::UniqueFd input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!input || ::fstat(input.get(), &status) != 0) {
        return last_error();
    }
    std::string temporary =
        (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    const platform::UniqueFd output(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!output) {
        return last_error();
    }
    std::array<char, 64 * 1024> buffer;
    std::error_code error;
    for (;;) {
        const ssize_t count = ::read(input.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 ||
            !platform::write_all(output.get(), buffer.data(), static_cast<std::size_t>(count))) {
            error = last_error();
            break;
        }
        if (count == 0) {
            break;
        }
    }
    if (!error &&
        (::fchmod(output.get(), status.st_mode & 0777) != 0 || ::fsync(output.get()) != 0)) {
        error = last_error();
    }
    // The name of the new file's own, with an ending: nobody else's.
    const std::string kept = temporary + "-previous";
    const bool keeping = !error && ::link(target.c_str(), kept.c_str()) == 0;
    if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) {
        error = last_error();
    }
    if (error) {
        ::unlink(temporary.c_str());
        if (keeping) {
            ::unlink(kept.c_str());
        }
        return error;
    }
    previous = keeping ? fs::path(kept) : fs::path();
    return error;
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
        RememberHandover(connection, version);
        HandOver(
            folder.executable_path(),
            {"--update-stage-one-json", json::write_json_value(WriteStageOneArgument(argument))},
            limits.take_over, stop, deadline);
    } catch (...) {
        // Nothing of an update that cannot go on is kept for a later attempt.
        folder.remove_files();
        throw;
    }
}

void RunStageTwo(const fs::path& old_executable, int process_id, const UpdateSetting& setting,
                 const WaitLimits& limits,
                 std::optional<std::chrono::steady_clock::time_point> startup_deadline) {
    if (!old_executable.is_absolute()) {
        QV_THROW(qv::ParameterException,
                 "Update stage two needs the absolute path of the installed executable, not \"" +
                     old_executable.string() + "\"");
    }
    check_file_names(setting);
    // The user logging out ends stage two at any point; until the new program
    // has taken over, with the old one back in place.
    std::stop_source stop;
    std::optional<platform::TerminationSignals> signals;
    try {
        signals.emplace();
        signals->set_handler([&stop](int) { stop.request_stop(); });
    } catch (const std::logic_error&) {
        // The program watches them already; its own way of ending applies.
    }
    const fs::path source = current_application_path();
    const fs::path target = old_executable.parent_path() / setting.executable_name;
    fs::path started = old_executable;
    fs::path previous;
    // The starter's end of the hand-over closes when it has ended, whoever else
    // (another user of the installation) runs the same file.
    const std::optional<bool> starter_ended =
        WaitForStarterToEnd(old_executable, limits.poll, limits.give_up, stop.get_token());
    const bool old_ended = starter_ended
                               ? *starter_ended
                               : WaitWhileProgramRunning(old_executable, process_id, limits);
    if (stop.stop_requested()) {
        LogText(kLogInfo, "Update given up: stage two was asked to end");
        return;
    }
    if (!old_ended) {
        LogFormat(kLogError, "Update given up: starting the installed program %s as it is",
                  old_executable.string());
    } else if (const std::error_code error = replace_file(source, target, previous)) {
        log_message(kLogError, std::string("Copy file error: ") + error.category().name() + ":" +
                                   std::to_string(error.value()));
    } else {
        started = target;
    }
    const std::vector<std::string> arguments = {"--update-complete", source.string()};
    if (started == old_executable && previous.empty()) {
        HandOver(started, arguments, limits.take_over, stop.get_token());
        return;
    }
    // On trial: the old program stays aside until the new one has served.
    std::optional<std::string> failure;
    try {
        // At start-up the user waits: a new program that does not answer by
        // then makes way for the old one, which has to start in what is left.
        Successor successor =
            HandOver(started, arguments, limits.take_over, stop.get_token(),
                     startup_deadline.value_or(std::chrono::steady_clock::time_point::max()));
        if (const auto why = successor.watch(limits.trial, stop.get_token())) {
            failure = "The new program " + started.string() + " ended on trial: " + *why;
        }
    } catch (...) {
        failure = describe_current_exception();
    }
    std::error_code ignored;
    if (!failure) {
        if (!previous.empty()) {
            fs::remove(previous, ignored);
        }
        return;
    }
    // The program that was installed goes back and takes over, as after a
    // failed copy; a stage two that was asked to end only puts it back.
    LogFormat(kLogError, "Update failed, the installed program is put back: %s", *failure);
    if (!previous.empty()) {
        fs::rename(previous, target);
    }
    if (!stop.stop_requested()) {
        HandOver(old_executable, arguments, limits.take_over, stop.get_token());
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
