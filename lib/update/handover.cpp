#include "update/handover.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "database/data_store_values.hpp"
#include "platform/system/process_start.hpp"
#include "platform/system/unique_fd.hpp"
#include "update/application_process.hpp"
#include "update/installation.hpp"
#include "update/working_folder.hpp"
#include "web/errors.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/thread/lock_types.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace qv::update {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kChannelVariable = "TEVRIN_HANDOVER_FD";
constexpr int kChannelDescriptor = 3;
// What the next process says once it holds the role, and the starter's answer.
constexpr char kTakenOver = 'R';
constexpr char kGo = 'G';
// What a starter that watched the new process on trial says when it passed.
constexpr char kPassed = 'P';

// Where the store remembers the last version handed over, and when.
const std::string kHandoverPath = "update/handover";

// The ends of the channels this process keeps until it ends: the other side
// learns from their closing that this process has gone. Close-on-exec, and
// moved up out of the way of descriptors the program opens later, so that the
// process's ports and files are closed before them when it ends.
std::mutex g_kept_lock;
int g_starter_channel = -1;  // to the process that started this one

int keep_until_exit(int descriptor) {
    const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 256);
    if (moved < 0) {
        ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
        return descriptor;
    }
    ::close(descriptor);
    return moved;
}

// An eventfd that becomes readable once a stop is requested, so that a wait on
// a descriptor ends with the stop.
class StopEvent {
public:
    explicit StopEvent(std::stop_token stop)
        : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          callback_(std::move(stop), Wake{event_.get()}) {}

    int descriptor() const { return event_.get(); }

private:
    struct Wake {
        int descriptor;
        void operator()() const noexcept {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(descriptor, &one, sizeof one);
        }
    };
    platform::UniqueFd event_;
    std::stop_callback<Wake> callback_;
};

enum class Waited { ready, stopped, timed_out };

// Waits until `descriptor` is readable (or closed), `deadline` passes, or the
// stop comes.
Waited wait_readable(int descriptor, Clock::time_point deadline, const StopEvent& stop) {
    for (;;) {
        const auto remaining =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int timeout = static_cast<int>(
            std::clamp<std::chrono::milliseconds::rep>(remaining, 0, 60 * 60 * 1000));
        std::array<pollfd, 2> waits = {pollfd{descriptor, POLLIN, 0},
                                       pollfd{stop.descriptor(), POLLIN, 0}};
        const int ready = ::poll(waits.data(), stop.descriptor() >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready > 0 && waits[1].revents != 0) {
            return Waited::stopped;
        }
        if (ready != 0) {
            return Waited::ready;  // an error is read by the next call on it
        }
        if (Clock::now() >= deadline) {
            return Waited::timed_out;
        }
    }
}

bool send_byte(int descriptor, char byte) {
    ssize_t sent = -1;
    do {
        sent = ::send(descriptor, &byte, 1, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 1;
}

struct Received {
    std::optional<char> byte;
    bool closed = false;   // the other end closed or failed; else it stayed silent
    bool stopped = false;  // the stop came first
};

// The byte that arrives before `deadline`.
Received receive_byte(int descriptor, Clock::time_point deadline, const StopEvent& stop) {
    const Waited waited = wait_readable(descriptor, deadline, stop);
    if (waited != Waited::ready) {
        return {std::nullopt, false, waited == Waited::stopped};
    }
    char byte = 0;
    ssize_t count = -1;
    do {
        count = ::recv(descriptor, &byte, 1, MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    if (count == 1) {
        return {byte, false, false};
    }
    return {std::nullopt, !(count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)), false};
}

// What HandOver gives the next process, and nothing else that could stand at
// that number.
bool is_local_stream_socket(int descriptor) {
    int domain = 0;
    int type = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) {
        return false;
    }
    size = sizeof type;
    return ::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && domain == AF_UNIX &&
           type == SOCK_STREAM;
}

bool ended_normally(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ends the child `pid`, which has not been collected yet (so its id is still
// its own), and everything in its process group, then collects it.
void end_child(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Why the child `pid` did not take over, once it is gone: `closed` when it
// closed its end (it ended, most likely), else it stayed silent for `waited`.
// Its wait status too when it ended by itself.
std::string collect_failed_child(pid_t pid, bool closed, std::chrono::milliseconds waited,
                                 std::optional<int>& status) {
    if (closed) {
        // A process that ends closes its end just before it can be collected.
        const auto give_up = Clock::now() + std::chrono::seconds(2);
        do {
            int ended_with = 0;
            const pid_t ended = ::waitpid(pid, &ended_with, WNOHANG);
            if (ended == pid) {
                status = ended_with;
                return describe_end(ended_with);
            }
            if (ended < 0 && errno != EINTR) {
                return "it ended";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (Clock::now() < give_up);
        end_child(pid);
        return "it closed the hand-over without taking over";
    }
    end_child(pid);
    return "it did not take over within " + std::to_string(waited.count()) + " ms";
}

// The port the updated program sends after its take-over byte, in the same
// message: digits and a newline. Nothing there after the byte: the program
// does not say (stage two, or an earlier version put back).
std::optional<unsigned short> receive_port(int descriptor, const StopEvent& stop) {
    std::string digits;
    const auto give_up = Clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        char byte = 0;
        const ssize_t count = ::recv(descriptor, &byte, 1, MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count == 1 && byte == '\n') {
            break;
        }
        if (count == 1) {
            digits.push_back(byte);
            if (digits.size() > 5) {
                return std::nullopt;
            }
            continue;
        }
        const bool nothing_yet = count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (!nothing_yet || digits.empty() ||
            wait_readable(descriptor, give_up, stop) != Waited::ready) {
            return std::nullopt;
        }
    }
    unsigned port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
        return std::nullopt;
    }
    return static_cast<unsigned short>(port);
}

}  // namespace

std::string describe_end(int status) {
    if (WIFEXITED(status)) {
        return "it ended with exit code " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("it was ended by signal ") + ::sigabbrev_np(WTERMSIG(status));
    }
    return "it ended";
}

Successor::~Successor() {
    if (pid_ > 0) {
        platform::reap_when_done(pid_);
    }
}

std::optional<int> Successor::wait(std::chrono::milliseconds window, std::stop_token stop) {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    // The child is not collected yet, so its id cannot name another process.
    const platform::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!process) {
        LogFormat(kLogError, "The new program cannot be watched: pidfd_open: %s",
                  std::string(std::strerror(errno)) + ", process " + std::to_string(pid_));
        return std::nullopt;
    }
    const StopEvent stopped(std::move(stop));
    if (wait_readable(process.get(), Clock::now() + window, stopped) != Waited::ready) {
        return std::nullopt;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

std::optional<std::string> Successor::watch(std::chrono::milliseconds window,
                                            std::stop_token stop) {
    const std::optional<int> status = wait(window, std::move(stop));
    if (!status || ended_normally(*status)) {
        return std::nullopt;
    }
    return describe_end(*status);
}

void Successor::end() {
    if (pid_ > 0) {
        end_child(std::exchange(pid_, -1));
    }
}

bool Successor::tell_passed() {
    return channel_ >= 0 && send_byte(channel_, kPassed);
}

Successor HandOver(const fs::path& executable, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds limit, std::stop_token stop,
                   Clock::time_point deadline) {
    if (stop.stop_requested()) {
        QV_THROW(qv::web::cancelled,
                 "The hand-over to " + executable.string() + " was given up: the program ends");
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        QV_THROW_WITH(qv::InvokeProcessException, qv::FailedCall("socketpair"),
                      qv::ErrorCode(errno), qv::ErrorText(std::strerror(errno)),
                      qv::ErrorFile(executable.string()));
    }
    platform::UniqueFd mine(pair[0]);
    platform::UniqueFd theirs(pair[1]);
    const StopEvent stopped(std::move(stop));
    const auto start = Clock::now();
    const auto end = std::min(deadline, start + limit);
    pid_t child = -1;
    try {
        platform::DetachedStartExtras extras;
        extras.descriptor = theirs.get();
        extras.environment = {std::string(kChannelVariable) + "=" +
                              std::to_string(kChannelDescriptor)};
        extras.reap = false;
        child = platform::start_detached_process(executable, arguments, extras);
    } catch (const std::system_error& error) {
        QV_THROW_WITH(qv::InvokeProcessException, qv::FailedCall("posix_spawnp"),
                      qv::ErrorCode(error.code().value()), qv::ErrorText(error.code().message()),
                      qv::ErrorFile(executable.string()));
    }
    // Only the child holds its end now: when it ends, this end reads as closed.
    theirs.reset();

    const Received answer = receive_byte(mine.get(), end, stopped);
    if (answer.byte == kTakenOver) {
        const std::optional<unsigned short> port = receive_port(mine.get(), stopped);
        if (send_byte(mine.get(), kGo)) {
            // Kept until this process ends: its closing tells the new process
            // that this one has gone.
            return Successor(child, keep_until_exit(mine.release()), port);
        }
    }
    if (answer.stopped) {
        end_child(child);
        QV_THROW(qv::web::cancelled,
                 "The hand-over to " + executable.string() + " was given up: the program ends");
    }
    // A deadline that had passed before the start gave it no time at all.
    std::optional<int> status;
    const std::string why =
        collect_failed_child(child, answer.byte || answer.closed,
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::max(end - start, Clock::duration::zero())),
                             status);
    const qv::ErrorMessage message("The new program " + executable.string() +
                                   " did not take over: " + why);
    if (status) {
        QV_THROW_WITH(qv::InvokeProcessException, message, qv::ErrorFile(executable.string()),
                      EndStatus(*status));
    }
    QV_THROW_WITH(qv::InvokeProcessException, message, qv::ErrorFile(executable.string()));
}

bool HandoverPending() {
    const char* value = std::getenv(kChannelVariable);
    return value != nullptr && std::string(value) == std::to_string(kChannelDescriptor) &&
           is_local_stream_socket(kChannelDescriptor);
}

bool AcceptHandover(std::chrono::milliseconds limit, std::optional<unsigned short> port) {
    if (std::getenv(kChannelVariable) == nullptr) {
        return true;
    }
    const bool ours = HandoverPending();
    // Nothing this process starts is part of the hand-over.
    ::unsetenv(kChannelVariable);
    if (!ours) {
        return true;
    }
    const int channel = keep_until_exit(kChannelDescriptor);
    // One message, so that the starter finds the port with the byte.
    const std::string message =
        std::string(1, kTakenOver) + (port ? std::to_string(*port) + "\n" : std::string());
    if (::send(channel, message.data(), message.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(message.size()) ||
        receive_byte(channel, Clock::now() + limit, StopEvent({})).byte != kGo) {
        ::close(channel);
        return false;
    }
    const std::lock_guard<std::mutex> guard(g_kept_lock);
    g_starter_channel = channel;
    return true;
}

std::optional<bool> WaitForStarterToEnd(const fs::path& program, std::chrono::milliseconds poll,
                                        std::chrono::milliseconds limit, std::stop_token stop) {
    int channel = -1;
    {
        const std::lock_guard<std::mutex> guard(g_kept_lock);
        channel = g_starter_channel;
    }
    if (channel < 0) {
        return std::nullopt;
    }
    const StopEvent stopped(std::move(stop));
    const auto give_up = Clock::now() + limit;
    for (bool first = true;; first = false) {
        if (!first) {
            LogFormat(kLogInfo, "Program running: %s", program.string());
        }
        const auto slice = first ? Clock::now() : std::min(give_up, Clock::now() + poll);
        const Waited waited = wait_readable(channel, slice, stopped);
        if (waited == Waited::stopped) {
            return false;
        }
        if (waited == Waited::ready) {
            char byte = 0;
            const ssize_t count = ::recv(channel, &byte, 1, MSG_DONTWAIT);
            if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
                return true;
            }
        }
        if (Clock::now() >= give_up) {
            LogFormat(kLogError, "Gave up waiting for %s", program.string());
            return false;
        }
    }
}

TrialVerdict::TrialVerdict(std::function<void()> passed) {
    int channel = -1;
    {
        const std::lock_guard<std::mutex> guard(g_kept_lock);
        channel = g_starter_channel;
    }
    if (channel < 0) {
        passed();
        return;
    }
    thread_ = std::thread([channel, passed = std::move(passed), stop = stop_.get_token()] {
        const StopEvent stopped(stop);
        for (;;) {
            const Received said = receive_byte(channel, Clock::time_point::max(), stopped);
            if (said.byte == kPassed) {
                passed();
                return;
            }
            if (!said.byte) {
                return;  // stopped, or the starter has gone
            }
        }
    });
}

TrialVerdict::~TrialVerdict() {
    stop_.request_stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void RememberHandover(qv::database::DatabaseConnection& connection, const Version& version) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const boost::unique_lock<boost::recursive_mutex> lock(connection.mutex());
    qv::database::StoreValue(connection, kHandoverPath,
                             to_text(version) + " " + std::to_string(now));
}

void ForgetHandover(qv::database::DatabaseConnection& connection, const Version& version) {
    const boost::unique_lock<boost::recursive_mutex> lock(connection.mutex());
    const std::optional<std::string> stored = qv::database::GetValue(connection, kHandoverPath);
    if (stored && stored->rfind(to_text(version) + " ", 0) == 0) {
        qv::database::DeleteValue(connection, kHandoverPath);
    }
}

std::optional<std::int64_t> RecentHandover(qv::database::DatabaseConnection& connection,
                                           const Version& version) {
    std::optional<std::string> stored;
    {
        const boost::unique_lock<boost::recursive_mutex> lock(connection.mutex());
        stored = qv::database::GetValue(connection, kHandoverPath);
    }
    const std::string prefix = to_text(version) + " ";
    if (!stored || stored->rfind(prefix, 0) != 0) {
        return std::nullopt;
    }
    std::int64_t when = 0;
    const char* first = stored->data() + prefix.size();
    const char* last = stored->data() + stored->size();
    const auto [end, error] = std::from_chars(first, last, when);
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A clock set back before the hand-over does not stretch the pause.
    if (now < when || now - when >= std::chrono::seconds(kHandoverRetryPause).count()) {
        return std::nullopt;
    }
    return when;
}

void RemoveUpdateLeftovers(const UpdateSetting& setting) {
    std::error_code error;
    // Copies that a stage ended half-way left beside the program, and records
    // cut short while they were written; another user's (a shared
    // installation) may be in use by their update. Under the installation's
    // lock, and never the new program of a trial that is open: a lock not had
    // in time leaves the folder as it is.
    const Installation installation(current_application_path().parent_path() /
                                    setting.executable_name);
    const std::string prefix = installation.temporary_prefix();
    const std::string record_prefix = installation.record_path().filename().string() + "-";
    std::vector<fs::path> left;
    for (fs::directory_iterator entry(installation.folder(), error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        struct stat status {};
        if ((name.rfind(prefix, 0) == 0 ||
             (name.rfind(record_prefix, 0) == 0 && name.size() == record_prefix.size() + 6)) &&
            ::lstat(entry->path().c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            status.st_uid == ::geteuid()) {
            left.push_back(entry->path());
        }
    }
    if (!left.empty()) {
        const InstallationLock lock(installation, std::chrono::seconds(1));
        if (!lock.held()) {
            LogFormat(kLogInfo, "Update leftovers not removed: %s", lock.why());
        }
        const std::optional<TrialRecord> open =
            lock.held() ? installation.open_trial() : std::nullopt;
        for (const fs::path& path : left) {
            if (!lock.held() || (open && path.filename() == open->candidate)) {
                continue;
            }
            std::error_code ignored;
            if (fs::remove(path, ignored)) {
                LogFormat(kLogInfo, "Removed %s, left by an update", path.string());
            }
        }
    }
    const WorkingFolder working(setting);
    const std::string staging = setting.executable_name + ".unpack-";
    for (fs::directory_iterator entry(working.path(), error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name == setting.executable_name || name == setting.archive_name ||
            name.rfind(staging, 0) == 0) {
            std::error_code ignored;
            if (fs::remove_all(entry->path(), ignored) > 0) {
                LogFormat(kLogInfo, "Removed %s, left by an update", entry->path().string());
            }
        }
    }
}

}  // namespace qv::update
