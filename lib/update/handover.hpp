#pragma once
// Handing the single-instance role from one process of an update to the next,
// so that the role is never free on the way and a program that does not take
// over never leaves the user without an agent.
//
// The next process gets one end of a socket pair as its descriptor 3, named by
// the environment variable TEVRIN_HANDOVER_FD. Once it holds the role (and, for
// the updated program, once its local API answers) it sends "R", the updated
// program followed by its API's plain port and a newline ("R14056\n"); the
// starter answers "G" and ends soon after, or watches it on trial and, when
// the trial passes, says "P". A starter that hears nothing within its limit,
// sees the next process end first, or is stopped, ends that process and keeps
// the role and its work: it runs on. Each side keeps its end open until it
// ends, so that the other can tell when it has gone.

#include "database/database_connection.hpp"
#include "update/update_setting.hpp"
#include "update/version.hpp"

#include <sys/types.h>

#include <boost/exception/info.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::update {

// The wait status of a program that ended before it took over, on the
// qv::InvokeProcessException that HandOver throws then.
using EndStatus = boost::error_info<struct tag_end_status, int>;

// A process that HandOver started and that has taken over: it may still be
// watched on trial. Collected on its own once this object goes.
class Successor {
public:
    Successor(pid_t pid, int channel, std::optional<unsigned short> port)
        : pid_(pid), channel_(channel), port_(port) {}
    Successor(Successor&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)),
          channel_(std::exchange(other.channel_, -1)),
          port_(other.port_) {}
    Successor& operator=(Successor&&) = delete;
    Successor(const Successor&) = delete;
    ~Successor();

    pid_t pid() const { return pid_; }
    // The plain port of its local API, when it said (the updated program does).
    std::optional<unsigned short> port() const { return port_; }

    // Waits while it runs, `window` at most or until `stop`. Its wait status
    // when it ended in that time (it is collected then); nothing when it
    // outlived the window or the watch was stopped.
    std::optional<int> wait(std::chrono::milliseconds window, std::stop_token stop);

    // Waits as wait() does. Why it failed when it ended abnormally in that
    // time (by a signal, or with an exit code other than 0); nothing when it
    // ended normally, outlived the window, or the watch was stopped.
    std::optional<std::string> watch(std::chrono::milliseconds window, std::stop_token stop);

    // Ends it and everything in its process group, and collects it.
    void end();

    // Tells it that its trial passed (see TrialVerdict); false when it could
    // not be told (it has gone).
    bool tell_passed();

private:
    pid_t pid_;
    int channel_;  // kept open until this process ends
    std::optional<unsigned short> port_;
};

// How a wait status reads in a log line: "it ended with exit code 3", "it was
// ended by signal SEGV".
std::string describe_end(int status);

// Starts `executable` with `arguments` and waits until it holds the
// single-instance role: at most `limit`, never past `deadline`, and no longer
// than a stop requested through `stop`. Returns then; the caller ends soon
// after, or watches the new process. Throws qv::InvokeProcessException saying
// why when it cannot be started, ends first (its exit code or signal), or
// stays silent past the wait (it is then ended), and qv::web::cancelled when
// stopped (the new process is ended too): the caller keeps its role and runs on.
// The exception of a program that ended first carries its EndStatus.
Successor HandOver(
    const std::filesystem::path& executable, const std::vector<std::string>& arguments,
    std::chrono::milliseconds limit, std::stop_token stop = {},
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Called by every process once it holds the single-instance role, and by the
// updated program once its local API answers, with the API's plain `port`, by
// which the starter can ask it whether it still answers. In a process that
// HandOver started: tells the starter, and waits at most `limit` for its
// answer; false when none comes (the starter gave up and runs on, or ended),
// and this process must end. True in every other process. Descriptor 3 counts
// only when it is a local stream socket: anything else that stands there is
// left alone.
bool AcceptHandover(std::chrono::milliseconds limit = std::chrono::seconds(10),
                    std::optional<unsigned short> port = std::nullopt);

// In a program that took over from a starter that watches it on trial: calls
// `passed` once, on a thread of its own, when the starter says the trial
// passed. Nothing happens when the starter ends without a word (the trial
// failed and this program is ended, or it stays open for a later start). A
// program that no starter watches (one started by hand) is on no trial:
// `passed` is called at once, here. Stops and waits for its thread when
// destroyed.
class TrialVerdict {
public:
    explicit TrialVerdict(std::function<void()> passed);
    ~TrialVerdict();
    TrialVerdict(const TrialVerdict&) = delete;
    TrialVerdict& operator=(const TrialVerdict&) = delete;

private:
    std::stop_source stop_;
    std::thread thread_;
};

// Whether this process was started by HandOver and has not told its starter yet.
bool HandoverPending();

// Whether this process took over through AcceptHandover from a starter that
// kept its end; then waits until that starter has ended (its end closes with
// it), `limit` at most or until `stop`, logging "Program running: <program>"
// every `poll`. Nothing when no starter is known; else whether it ended.
std::optional<bool> WaitForStarterToEnd(const std::filesystem::path& program,
                                        std::chrono::milliseconds poll,
                                        std::chrono::milliseconds limit, std::stop_token stop);

// Within this time after a version was handed over, no check hands it over or
// downloads it again: when that hand-over did not take, or the version ended
// abnormally on trial, the publication is broken, and each check would
// otherwise download it and wait for it in vain.
inline constexpr std::chrono::hours kHandoverRetryPause{12};

// Remembers in the store that `version` is being handed over now.
void RememberHandover(qv::database::DatabaseConnection& connection, const Version& version);

// Forgets that `version` was handed over, when it is the one remembered: its
// hand-over was put off, not tried, and is taken up again at once.
void ForgetHandover(qv::database::DatabaseConnection& connection, const Version& version);

// When `version` was handed over less than kHandoverRetryPause ago, the time it
// was, in seconds since the epoch.
std::optional<std::int64_t> RecentHandover(qv::database::DatabaseConnection& connection,
                                           const Version& version);

// Removes what updates that did not finish left: this user's temporary copies
// of the program and records beside the running one (under the installation's
// lock, never the new program of an open trial), and the update's working
// files. Only for a process that holds the single-instance role and runs no
// update, so that no update of this user's can be using them.
void RemoveUpdateLeftovers(const UpdateSetting& setting);

}  // namespace qv::update
