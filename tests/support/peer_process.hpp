#pragma once
// Real peer programs for tests (curl, openssl, proxies, servers): run one to its
// end and collect what it printed, or keep one running for the length of a test.

#include "support/file_contents.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qv::test {

// How long a test waits for a program it started to end, unless it says
// otherwise: far longer than any of them takes, short enough that one that
// hangs fails its test, naming the program, well within the test's own limit.
inline constexpr std::chrono::seconds kPeerLimit{60};

struct PeerResult {
    int exit_code;       // -1 when the program ended by a signal
    std::string output;  // stdout and stderr together
};

namespace detail {

// A file under /tmp that is removed with its owner.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& content = {}) {
        char name[] = "/tmp/tevrin-peer-XXXXXX";
        const int descriptor = ::mkstemp(name);
        if (descriptor < 0) {
            throw std::runtime_error("mkstemp failed");
        }
        ::close(descriptor);
        path_ = name;
        write_file(path_, content);
    }
    ~TemporaryFile() { ::unlink(path_.c_str()); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }
    std::string read() const { return read_file(path_); }

private:
    std::string path_;
};

// Starts `arguments` (looked up in PATH) with the given descriptors as its
// standard input, output and error, and `extra`, when not negative, as its
// descriptor 3. Every other descriptor of the test stays closed in the child,
// so no listening socket or pipe end leaks into a peer.
inline pid_t spawn(const std::vector<std::string>& arguments, int input, int output, int error,
                   int extra = -1) {
    if (arguments.empty()) {
        throw std::invalid_argument("no program to start");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, error, STDERR_FILENO);
    if (extra >= 0) {
        posix_spawn_file_actions_adddup2(&actions, extra, STDERR_FILENO + 1);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + (extra >= 0 ? 2 : 1));

    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int failure = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) {
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    return pid;
}

// The same with stdin from `input_path` and stdout and stderr into `output_path`.
inline pid_t spawn(const std::vector<std::string>& arguments, const std::string& input_path,
                   const std::string& output_path, int extra = -1) {
    const int input = ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int output = ::open(output_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    struct Closer {
        int descriptor;
        ~Closer() {
            if (descriptor >= 0) {
                ::close(descriptor);
            }
        }
    } close_input{input}, close_output{output};
    if (input < 0 || output < 0) {
        throw std::runtime_error("cannot open the files of " + arguments.at(0));
    }
    return spawn(arguments, input, output, output, extra);
}

// The wait status of the child `pid` once it has ended, `limit` at most;
// nothing when it still runs then (it is left running and uncollected).
inline std::optional<int> wait_status(pid_t pid, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        const pid_t collected = ::waitpid(pid, &status, WNOHANG);
        if (collected == pid) {
            return status;
        }
        if (collected < 0 && errno != EINTR) {
            throw std::runtime_error("waitpid " + std::to_string(pid) + " failed");
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

// Kills the child `pid` and collects it; a killed process ends at once.
inline void kill_and_collect(pid_t pid) {
    ::kill(pid, SIGKILL);
    if (!wait_status(pid, std::chrono::seconds(10))) {
        throw std::runtime_error("process " + std::to_string(pid) + " outlived SIGKILL");
    }
}

inline std::string command_text(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) {
        text += (text.empty() ? "" : " ") + argument;
    }
    return text;
}

// The wait status of the child `pid`. One that has not ended within `limit`
// is killed, and the test fails naming `what`.
inline int ended_status(pid_t pid, const std::string& what,
                        std::chrono::milliseconds limit = kPeerLimit) {
    const std::optional<int> status = wait_status(pid, limit);
    if (!status) {
        kill_and_collect(pid);
        throw std::runtime_error(what + " did not end within " + std::to_string(limit.count()) +
                                 " ms; it was killed");
    }
    return *status;
}

// The same as an exit code, -1 when a signal ended it.
inline int wait_for(pid_t pid, const std::string& what,
                    std::chrono::milliseconds limit = kPeerLimit) {
    const int status = ended_status(pid, what, limit);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace detail

// Runs a program to its end with `input` on its stdin, `limit` at most: one
// that runs longer is killed, and the test fails with what it printed.
inline PeerResult run_peer(const std::vector<std::string>& arguments, const std::string& input = {},
                           std::chrono::milliseconds limit = kPeerLimit) {
    detail::TemporaryFile stdin_file(input);
    detail::TemporaryFile output_file;
    const pid_t pid = detail::spawn(arguments, stdin_file.path(), output_file.path());
    try {
        return {detail::wait_for(pid, detail::command_text(arguments), limit), output_file.read()};
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(error.what() + std::string("; it printed: ") + output_file.read());
    }
}

// A program that runs until the owner goes: it then receives SIGTERM and is
// waited for, a few seconds at most before it is killed. Its output is
// collected in a file and can be read at any time.
class PeerProcess {
public:
    static constexpr std::chrono::seconds kEndLimit{10};

    explicit PeerProcess(const std::vector<std::string>& arguments)
        : pid_(detail::spawn(arguments, stdin_file_.path(), output_file_.path())) {}
    ~PeerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            try {
                if (!detail::wait_status(pid_, kEndLimit)) {
                    detail::kill_and_collect(pid_);
                }
            } catch (const std::exception&) {
                // Nothing more to do for it in a destructor.
            }
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const { return output_file_.read(); }

private:
    detail::TemporaryFile stdin_file_;
    detail::TemporaryFile output_file_;
    pid_t pid_;
};

}  // namespace qv::test
