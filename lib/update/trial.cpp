#include "update/trial.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "platform/desktop/desktop_session.hpp"
#include "platform/system/descriptor_wait.hpp"
#include "platform/system/unique_fd.hpp"
#include "update/application_process.hpp"
#include "update/handover.hpp"
#include "update/update_switches.hpp"
#include "update/working_folder.hpp"
#include "web/errors.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/exception/get_error_info.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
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

// Ends the run the watcher started, in order first: the watcher was asked to
// end (Ctrl-C, a log-out), and its run goes with it.
void end_run(Successor& successor, const WaitLimits& limits) {
    if (successor.pid() <= 0) {
        return;
    }
    ::kill(-successor.pid(), SIGTERM);
    ::kill(successor.pid(), SIGTERM);
    if (!successor.wait(limits.end_run, {})) {
        successor.end();
    }
}

// What the trial's run came to, before anything is decided.
RunEnd watch_run(const Installation& installation, const TrialRecord& record, const TrialRun& run,
                 const WaitLimits& limits, const std::stop_token& stop,
                 std::optional<Successor>& successor, std::string& why) {
    const fs::path candidate = installation.candidate_path(record);
    RunEnd end;
    // A slow start is no failure: never less than the least take-over time,
    // and at start-up, as much as leaves the installed program time to answer
    // before the start's deadline.
    const auto limit = std::max(limits.take_over, limits.least_take_over);
    try {
        if (run.startup_deadline) {
            const auto started = Clock::now();
            successor.emplace(HandOver(candidate, run.arguments, limit, stop,
                                       std::max(started + limits.least_take_over,
                                                *run.startup_deadline - limits.restart)));
        } else {
            successor.emplace(HandOver(candidate, run.arguments, limit, stop));
        }
    } catch (const web::cancelled&) {
        why = "its watch was asked to end before " + candidate.string() + " took over";
        end.watch_stopped = true;
        return end;
    } catch (const qv::InvokeProcessException& error) {
        why = message_of(error);
        if (const int* status = boost::get_error_info<EndStatus>(error)) {
            end.status = *status;
        }
        end.watch_stopped = stop.stop_requested();
        end.session_ended = platform::desktop_session_ended();
        return end;
    }
    end.taken_over = true;

    const auto window_end = Clock::now() + limits.trial;
    auto answered = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        // Served only when it still answers once the window is over: one that
        // hangs in its last seconds is asked on until it answers or fails.
        if (now >= window_end && (!successor->port() || answered >= window_end)) {
            why = candidate.string() + " served its trial";
            end.window_served = true;
            return end;
        }
        const auto slice = now < window_end
                               ? std::min<Clock::duration>(limits.probe, window_end - now)
                               : Clock::duration(limits.probe);
        const std::optional<int> status =
            successor->wait(std::chrono::ceil<std::chrono::milliseconds>(slice), stop);
        if (stop.stop_requested()) {
            why = "its watch was asked to end";
            end.watch_stopped = true;
            end_run(*successor, limits);
            return end;
        }
        if (status) {
            why = "The new program " + candidate.string() +
                  " ended on trial: " + describe_end(*status);
            end.status = status;
            end.session_ended = platform::desktop_session_ended();
            return end;
        }
        if (successor->port()) {
            if (local_api_answers(*successor->port(),
                                  std::min(limits.probe * 2, limits.unanswered))) {
                answered = Clock::now();
            } else if (Clock::now() - answered >= limits.unanswered) {
                successor->end();
                why = "The new program " + candidate.string() + " hangs: its local API on port " +
                      std::to_string(*successor->port()) + " did not answer for " +
                      std::to_string(limits.unanswered.count()) + " ms";
                end.hung = true;
                end.session_ended = platform::desktop_session_ended();
                return end;
            }
        }
    }
}

// Says what keeps this start from deciding, where whoever started it can read it.
void say_undecided(const std::string& what) {
    log_message(kLogError, what);
    std::fprintf(stderr, "%s\n", what.c_str());
}

}  // namespace

StopOnTermination::StopOnTermination() {
    try {
        signals_.emplace();
        signals_->set_handler([this](int) { stop_.request_stop(); });
    } catch (const std::logic_error&) {
        // The program watches them already.
    }
}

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

Verdict judge_run(const RunEnd& run) {
    if (run.window_served) {
        return {TrialEnd::passed, false, false};
    }
    // The watcher's own end takes its run with it: nothing is known.
    if (run.watch_stopped) {
        return {TrialEnd::open, true, false};
    }
    // A session that has gone ends every program, however (a display server
    // that goes makes a toolkit exit with an error): that says nothing of it.
    if (run.session_ended) {
        return {TrialEnd::open, true, false};
    }
    if (run.hung) {
        return {TrialEnd::failed, false, true};
    }
    if (!run.status) {
        // Silent past its limit, or never started.
        return {TrialEnd::failed, false, true};
    }
    switch (judge_end(*run.status)) {
        case EndKind::killed:
            return {TrialEnd::open, false, true};
        case EndKind::orderly:
            // Before it ever answered, an end is no way to serve; after, it is
            // the user's quit, which decides nothing and uses no try.
            return run.taken_over ? Verdict{TrialEnd::open, true, false}
                                  : Verdict{TrialEnd::failed, false, true};
        case EndKind::failure:
            break;
    }
    return {TrialEnd::failed, false, true};
}

TrialOutcome RunOnTrial(const Installation& installation, const TrialRecord& record,
                        const TrialRun& run, const WaitLimits& limits, std::stop_token stop) {
    std::optional<Successor> successor;
    std::string why;
    const RunEnd end = watch_run(installation, record, run, limits, stop, successor, why);
    const Verdict verdict = judge_run(end);
    TrialOutcome outcome{verdict.end, why, verdict.needs_agent && !stop.stop_requested()};

    const InstallationLock lock(installation, limits.decide_lock);
    if (!lock.held()) {
        // Decides nothing: the trial stays open for a later start.
        log_message(kLogError,
                    "The trial of " + record.version + " was not decided: " + lock.why());
        outcome.end = TrialEnd::open;
        return outcome;
    }
    // Another user's watch may have decided meanwhile: only a trial whose
    // record still stands is decided here, and only then is the run told.
    const std::optional<TrialRecord> open = installation.open_trial();
    const bool ours =
        open && open->candidate == record.candidate && open->binding == record.binding;
    if (!ours) {
        // What came of it is what stands installed now, whatever this run did.
        outcome.end = installation.installed_from(record) ? TrialEnd::passed : TrialEnd::failed;
        log_message(kLogInfo,
                    "The trial of " + record.version +
                        " was decided by another process: the new program is " +
                        (outcome.end == TrialEnd::passed ? "installed" : "not installed"));
        return outcome;
    }
    switch (verdict.end) {
        case TrialEnd::passed:
            try {
                installation.pass(*open);
            } catch (const std::system_error& error) {
                // The run serves on from where it is; the installed program
                // stays what it was.
                LogFormat(kLogError, "Update not installed: %s", error.what());
                installation.drop(*open);
                outcome.end = TrialEnd::failed;
                return outcome;
            }
            log_message(kLogInfo,
                        "The update to " + record.version + " passed its trial: " + outcome.why);
            if (successor) {
                successor->tell_passed();
            }
            return outcome;
        case TrialEnd::open:
            if (verdict.give_try_back && run.took_try && open->tries < kTrialTries) {
                TrialRecord given_back = *open;
                ++given_back.tries;
                try {
                    installation.write_record(given_back);
                } catch (const std::system_error& error) {
                    LogFormat(kLogError, "The trial's try was not given back: %s", error.what());
                }
            }
            log_message(kLogInfo, "The trial of " + record.version + " stays open: " + outcome.why);
            return outcome;
        case TrialEnd::failed:
            break;
    }
    LogFormat(kLogError, "Update failed, the new program goes: %s", outcome.why);
    installation.drop(*open);
    return outcome;
}

TrialPart TakePartInTrial(const UpdateSetting& setting,
                          std::chrono::steady_clock::time_point startup_deadline,
                          const WaitLimits& limits) {
    check_file_names(setting);
    const Installation installation(current_application_path().parent_path() /
                                    setting.executable_name);
    struct stat status {};
    if (::lstat(installation.record_path().c_str(), &status) != 0 && errno == ENOENT) {
        return {};  // the usual start: no lock taken
    }
    std::optional<TrialRecord> record;
    std::optional<TrialWatch> watch;
    bool took_try = false;
    {
        const InstallationLock lock(installation, limits.start_lock);
        if (!lock.held()) {
            say_undecided("The update's trial was not looked at: " + lock.why());
            return {};
        }
        record = installation.open_trial();
        if (!record) {
            return {};
        }
        bool others = false;
        try {
            watch.emplace(installation, others);
        } catch (const std::system_error& error) {
            say_undecided("The trial of " + record->version +
                          " cannot be watched: " + error.what());
            return {};
        }
        if (others) {
            LogFormat(kLogInfo, "The trial of %s is watched: this start runs on trial too",
                      record->version);
        } else if (record->tries <= 0) {
            LogFormat(kLogError,
                      "Update failed, the new program goes: the trial of %s was left "
                      "undecided too often",
                      record->version);
            installation.drop(*record);
            return {std::nullopt, true};
        } else {
            --record->tries;
            try {
                installation.write_record(*record);
            } catch (const std::system_error& error) {
                say_undecided("The trial of " + record->version +
                              " cannot be carried on: " + error.what());
                return {};
            }
            took_try = true;
            log_message(kLogInfo, "The trial of " + record->version +
                                      " is carried on, nobody watching it (" +
                                      std::to_string(record->tries) + " more)");
        }
    }
    // Ctrl-C or SIGTERM ends the watch and its run; the trial stays open.
    const StopOnTermination stop;
    const TrialOutcome outcome = RunOnTrial(
        installation, *record, {{kTrialSwitch}, startup_deadline, took_try}, limits, stop.token());
    if (outcome.needs_agent && !stop.requested()) {
        LogText(kLogInfo, "The installed program runs as the agent");
        return {std::nullopt, outcome.end == TrialEnd::failed};
    }
    return {0};
}

}  // namespace qv::update
