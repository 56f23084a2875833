#include "update/trial.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "platform/desktop/desktop_session.hpp"
#include "platform/system/descriptor_wait.hpp"
#include "platform/system/termination_signals.hpp"
#include "platform/system/unique_fd.hpp"
#include "update/application_process.hpp"
#include "update/handover.hpp"
#include "update/working_folder.hpp"
#include "web/errors.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <boost/exception/get_error_info.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace qv::update {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Whether the local API on `port` answers its status call with 200 before
// `limit` passes.
bool local_api_answers(unsigned short port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const platform::UniqueFd socket(
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::error_code error;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int failure = 0;
        socklen_t size = sizeof failure;
        if (errno != EINPROGRESS ||
            !platform::wait_for_descriptor(socket.get(), platform::DescriptorEvent::writable,
                                           deadline, error) ||
            ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0 ||
            failure != 0) {
            return false;
        }
    }
    static constexpr char kRequest[] =
        "GET /api/1/status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(socket.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof kRequest - 1)) {
        return false;
    }
    std::string head;
    std::array<char, 256> block;
    while (head.find("\r\n") == std::string::npos && head.size() < 1024) {
        if (!platform::wait_for_descriptor(socket.get(), platform::DescriptorEvent::readable,
                                           deadline, error)) {
            return false;
        }
        const ssize_t count = ::recv(socket.get(), block.data(), block.size(), MSG_DONTWAIT);
        if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        head.append(block.data(), static_cast<std::size_t>(count));
    }
    return head.rfind("HTTP/1.1 200 ", 0) == 0 || head.rfind("HTTP/1.0 200 ", 0) == 0;
}

// The message of an error of the update, without the rest of its description.
std::string message_of(const boost::exception& error) {
    const std::string* message = boost::get_error_info<qv::ErrorMessage>(error);
    return message != nullptr ? *message : "it did not take over";
}

// Hands the role to `program` for the user, unless nobody would see it.
void start_for_the_user(const fs::path& program, const std::vector<std::string>& arguments,
                        const WaitLimits& limits, const std::stop_token& stop) {
    if (stop.stop_requested() || platform::desktop_session_ended()) {
        LogFormat(kLogInfo, "Nothing started: the user's session has ended (%s stays installed)",
                  program.string());
        return;
    }
    try {
        HandOver(program, arguments, limits.take_over, stop);
    } catch (...) {
        LogFormat(kLogError, "The program put back did not take over: %s",
                  describe_current_exception());
    }
}

// What the trial's run came to, before anything is decided.
TrialOutcome watch_run(const Installation& installation, const TrialRun& run,
                       const WaitLimits& limits, const std::stop_token& stop,
                       std::optional<Successor>& successor) {
    const std::string program = installation.program().string();
    // A slow start is no failure: never less than the least take-over time,
    // and at start-up, as much as leaves the previous program time to answer
    // before the start's deadline.
    const auto limit = std::max(limits.take_over, limits.least_take_over);
    try {
        if (run.startup_deadline) {
            const auto started = Clock::now();
            successor.emplace(HandOver(installation.program(), run.arguments, limit, stop,
                                       std::max(started + limits.least_take_over,
                                                *run.startup_deadline - limits.restart)));
        } else {
            successor.emplace(HandOver(installation.program(), run.arguments, limit, stop));
        }
    } catch (const web::cancelled&) {
        return {TrialEnd::open, "its watch was asked to end before " + program + " took over"};
    } catch (const qv::InvokeProcessException& error) {
        // Ended before it answered: by the end of the session (the watch is
        // asked to end with it, or the display has gone), or killed, that says
        // nothing of the program; in a session that goes on, a program that
        // ends without ever answering has failed, however it ended.
        const int* status = boost::get_error_info<EndStatus>(error);
        const EndKind kind = status != nullptr ? judge_end(*status) : EndKind::failure;
        if (stop.stop_requested() || kind == EndKind::killed ||
            (kind == EndKind::orderly && platform::desktop_session_ended())) {
            return {TrialEnd::open, message_of(error)};
        }
        return {TrialEnd::failed, message_of(error)};
    }

    const auto window_end = Clock::now() + limits.trial;
    auto answered = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        if (now >= window_end) {
            return {TrialEnd::passed, program + " served its trial"};
        }
        const auto slice = std::min<Clock::duration>(limits.probe, window_end - now);
        const std::optional<int> status =
            successor->wait(std::chrono::ceil<std::chrono::milliseconds>(slice), stop);
        if (stop.stop_requested()) {
            return {TrialEnd::open, "its watch was asked to end"};
        }
        if (status) {
            // After it answered, an end in order means it served.
            const std::string why =
                "The new program " + program + " ended on trial: " + describe_end(*status);
            switch (judge_end(*status)) {
                case EndKind::orderly:
                    return {TrialEnd::passed, why};
                case EndKind::killed:
                    return {TrialEnd::open, why};
                case EndKind::failure:
                    return {TrialEnd::failed, why};
            }
        }
        if (successor->port()) {
            if (local_api_answers(*successor->port(),
                                  std::min(limits.probe * 2, limits.unanswered))) {
                answered = Clock::now();
            } else if (Clock::now() - answered >= limits.unanswered) {
                successor->end();
                return {TrialEnd::failed,
                        "The new program " + program + " hangs: its local API on port " +
                            std::to_string(*successor->port()) + " did not answer for " +
                            std::to_string(limits.unanswered.count()) + " ms"};
            }
        }
    }
}

}  // namespace

EndKind judge_end(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status) == 0 ? EndKind::orderly : EndKind::failure;
    }
    if (!WIFSIGNALED(status)) {
        return EndKind::failure;
    }
    switch (WTERMSIG(status)) {
        case SIGTERM:
        case SIGINT:
        case SIGHUP:
        case SIGPIPE:
            return EndKind::orderly;
        case SIGKILL:
            return EndKind::killed;
        default:
            return EndKind::failure;
    }
}

TrialOutcome RunOnTrial(const Installation& installation, const TrialRecord& record,
                        const TrialWatch& watch, const TrialRun& run, const WaitLimits& limits,
                        std::stop_token stop) {
    std::optional<Successor> successor;
    const TrialOutcome outcome = watch_run(installation, run, limits, stop, successor);
    fs::path start;
    {
        const InstallationLock lock(installation);
        // Another user's watch may have decided meanwhile; only a trial of the
        // very program this run ran is decided here.
        const std::optional<TrialRecord> open = installation.open_trial();
        const bool ours = open && open->installed == record.installed;
        switch (outcome.end) {
            case TrialEnd::passed:
                try {
                    if (ours) {
                        installation.pass(*open);
                    }
                } catch (const std::system_error& error) {
                    LogFormat(kLogError, "The trial's files were not removed: %s", error.what());
                }
                log_message(kLogInfo, "The update to " + record.version +
                                          " passed its trial: " + outcome.why);
                if (successor) {
                    successor->tell_passed();
                }
                return outcome;
            case TrialEnd::open:
                log_message(kLogInfo,
                            "The trial of " + record.version + " stays open: " + outcome.why);
                return outcome;
            case TrialEnd::failed:
                break;
        }
        LogFormat(kLogError, "Update failed, the installed program is put back: %s", outcome.why);
        start = installation.program();
        if (ours) {
            try {
                installation.put_back(*open);
            } catch (const std::system_error& error) {
                // Still a whole program for the user: the kept one, where it is.
                LogFormat(kLogError, "The previous program cannot go back in place: %s",
                          error.what());
                if (identity_of(installation.previous_path(*open))) {
                    start = installation.previous_path(*open);
                }
            }
        } else if (identity_of(installation.program()) == watch.previous()) {
            LogFormat(kLogInfo,
                      "The trial of %s was decided by another process: the previous "
                      "program is back",
                      record.version);
        } else {
            LogFormat(kLogInfo, "The trial of %s was decided by another process", record.version);
        }
    }
    start_for_the_user(start, run.put_back_arguments, limits, stop);
    return outcome;
}

std::optional<int> TakePartInTrial(const UpdateSetting& setting,
                                   std::chrono::steady_clock::time_point startup_deadline,
                                   const WaitLimits& limits) {
    check_file_names(setting);
    const Installation installation(current_application_path().parent_path() /
                                    setting.executable_name);
    if (!identity_of(installation.record_path())) {
        return std::nullopt;  // the usual start: no lock taken
    }
    std::optional<TrialRecord> record;
    std::optional<TrialWatch> watch;
    bool put_back_done = false;
    const std::vector<std::string> put_back = {"--update-complete",
                                               WorkingFolder(setting).executable_path().string()};
    {
        const InstallationLock lock(installation);
        record = installation.open_trial();
        if (!record) {
            return std::nullopt;
        }
        bool others = false;
        try {
            watch.emplace(installation.previous_path(*record), others);
        } catch (const std::system_error& error) {
            log_message(kLogError,
                        "The trial of " + record->version + " cannot be watched: " + error.what());
            return std::nullopt;
        }
        if (others) {
            LogFormat(kLogInfo, "The trial of %s is watched: this start runs on trial too",
                      record->version);
        } else if (record->tries <= 0) {
            LogFormat(kLogError,
                      "Update failed, the installed program is put back: the trial of %s was "
                      "left undecided too often",
                      record->version);
            try {
                installation.put_back(*record);
            } catch (const std::system_error& error) {
                LogFormat(kLogError, "The previous program cannot go back in place: %s",
                          error.what());
                return 1;
            }
            put_back_done = true;
        } else {
            --record->tries;
            try {
                installation.write_record(*record);
            } catch (const std::system_error& error) {
                log_message(kLogError, "The trial of " + record->version +
                                           " cannot be carried on: " + error.what());
                return std::nullopt;
            }
            log_message(kLogInfo, "The trial of " + record->version +
                                      " is carried on, nobody watching it (" +
                                      std::to_string(record->tries) + " more)");
        }
    }
    if (put_back_done) {
        // Put back: the previous program takes the role from this start.
        try {
            HandOver(installation.program(), put_back, limits.take_over);
            return 0;
        } catch (...) {
            LogFormat(kLogError, "The program put back did not take over: %s",
                      describe_current_exception());
            return 1;
        }
    }
    // Ctrl-C or SIGTERM ends the watch; the trial stays open.
    std::stop_source stop;
    std::optional<platform::TerminationSignals> signals;
    try {
        signals.emplace();
        signals->set_handler([&stop](int) { stop.request_stop(); });
    } catch (const std::logic_error&) {
    }
    RunOnTrial(installation, *record, *watch, {{"--update-trial"}, put_back, startup_deadline},
               limits, stop.get_token());
    return 0;
}

}  // namespace qv::update
