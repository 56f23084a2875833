#include "update/handover.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "database/data_store_values.hpp"
#include "platform/system/descriptor_wait.hpp"
#include "platform/system/process_start.hpp"
#include "platform/system/unique_fd.hpp"
#include "update/application_process.hpp"
#include "update/working_folder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/thread/lock_types.hpp>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace qv::update {
namespace fs = std::filesystem;

namespace {

constexpr const char* kChannelVariable = "TEVRIN_HANDOVER_FD";
constexpr int kChannelDescriptor = 3;
// What the next process says once it holds the role, and the starter's answer.
constexpr char kTakenOver = 'R';
constexpr char kGo = 'G';

const qv::database::Path kHandoverPath = {"update", "handover"};

bool send_byte(int descriptor, char byte) {
    ssize_t sent = -1;
    do {
        sent = ::send(descriptor, &byte, 1, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 1;
}

struct Received {
    std::optional<char> byte;
    bool closed = false;  // the other end closed or failed; else it stayed silent
};

// The byte that arrives before `deadline`.
Received receive_byte(int descriptor, platform::Deadline deadline) {
    std::error_code error;
    if (!platform::wait_for_descriptor(descriptor, platform::DescriptorEvent::readable, deadline,
                                       error)) {
        return {std::nullopt, static_cast<bool>(error)};
    }
    char byte = 0;
    ssize_t count = -1;
    do {
        count = ::recv(descriptor, &byte, 1, MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    if (count == 1) {
        return {byte, false};
    }
    return {std::nullopt, !(count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))};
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

std::string describe_status(int status) {
    if (WIFEXITED(status)) {
        return "it ended with exit code " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("it was ended by signal ") + ::sigabbrev_np(WTERMSIG(status));
    }
    return "it ended";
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
// closed its end (it ended, most likely), else it stayed silent.
std::string collect_failed_child(pid_t pid, bool closed, std::chrono::milliseconds limit) {
    if (closed) {
        // A process that ends closes its end just before it can be collected.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        do {
            int status = 0;
            const pid_t ended = ::waitpid(pid, &status, WNOHANG);
            if (ended == pid) {
                return describe_status(status);
            }
            if (ended < 0 && errno != EINTR) {
                return "it ended";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < give_up);
        end_child(pid);
        return "it closed the hand-over without taking over";
    }
    end_child(pid);
    return "it did not take over within " + std::to_string(limit.count()) + " ms";
}

}  // namespace

void HandOver(const fs::path& executable, const std::vector<std::string>& arguments,
              std::chrono::milliseconds limit) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        QV_THROW_WITH(qv::InvokeProcessException, qv::FailedCall("socketpair"),
                      qv::ErrorCode(errno), qv::ErrorText(std::strerror(errno)),
                      qv::ErrorFile(executable.string()));
    }
    const platform::UniqueFd mine(pair[0]);
    platform::UniqueFd theirs(pair[1]);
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

    const Received answer = receive_byte(mine.get(), std::chrono::steady_clock::now() + limit);
    if (answer.byte == kTakenOver && send_byte(mine.get(), kGo)) {
        platform::reap_when_done(child);
        return;
    }
    const std::string why = collect_failed_child(child, answer.byte || answer.closed, limit);
    QV_THROW_WITH(
        qv::InvokeProcessException,
        qv::ErrorMessage("The new program " + executable.string() + " did not take over: " + why),
        qv::ErrorFile(executable.string()));
}

bool AcceptHandover(std::chrono::milliseconds limit) {
    const char* value = std::getenv(kChannelVariable);
    if (value == nullptr) {
        return true;
    }
    const bool ours = std::string(value) == std::to_string(kChannelDescriptor);
    // Nothing this process starts is part of the hand-over.
    ::unsetenv(kChannelVariable);
    if (!ours || !is_local_stream_socket(kChannelDescriptor)) {
        return true;
    }
    const platform::UniqueFd channel(kChannelDescriptor);
    ::fcntl(channel.get(), F_SETFD, FD_CLOEXEC);
    if (!send_byte(channel.get(), kTakenOver)) {
        return false;
    }
    return receive_byte(channel.get(), std::chrono::steady_clock::now() + limit).byte == kGo;
}

void RememberHandover(qv::database::DatabaseConnection& connection, const Version& version) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const boost::unique_lock<boost::recursive_mutex> lock(connection.mutex());
    qv::database::StoreValue(connection, kHandoverPath,
                             to_text(version) + " " + std::to_string(now));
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
    // Copies that a stage ended half-way left beside the program; another
    // user's (a shared installation) may be in use by their update.
    const fs::path folder = current_application_path().parent_path();
    const std::string prefix = "." + setting.executable_name + ".update-";
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        struct stat status {};
        if (name.rfind(prefix, 0) == 0 && ::lstat(entry->path().c_str(), &status) == 0 &&
            S_ISREG(status.st_mode) && status.st_uid == ::geteuid()) {
            std::error_code ignored;
            if (fs::remove(entry->path(), ignored)) {
                LogFormat(kLogInfo, "Removed %s, left by an update", entry->path().string());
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
