#pragma once
// Starts the authentication-service simulator (auth_service.py) for one test,
// learns its port and stops it again; requests reach it through the curl program,
// so a test of the channel needs no HTTPS client of the agent's own.

#include "support/peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::test {

namespace simulator_detail {

// Closes a descriptor once, when its owner goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_;
};

struct Pipe {
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        read_end = Descriptor(fds[0]);
        write_end = Descriptor(fds[1]);
    }
    Descriptor read_end;
    Descriptor write_end;
};

// The test's own standard error stays the simulator's.
inline pid_t spawn(const std::vector<std::string>& arguments, int input, int output) {
    return qv::test::detail::spawn(arguments, input, output, STDERR_FILENO);
}

// How long the simulator may take to start, and curl to reach it.
constexpr std::chrono::seconds kLimit{30};

// One line from `fd`, waited for `limit` at most; what came by then.
inline std::string read_line(int fd, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            give_up - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return line;
        }
        char c = 0;
        if (::read(fd, &c, 1) != 1 || c == '\n') {
            return line;
        }
        line += c;
    }
}

inline std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace simulator_detail

struct HttpReply {
    int status = 0;  // 0 when no HTTP reply came
    std::string body;
};

class AuthServiceSimulator {
public:
    AuthServiceSimulator() {
        using namespace simulator_detail;
        Pipe input;
        Pipe output;
        // -B: no bytecode cache written into the source tree.
        pid_ = spawn({"/usr/bin/python3", "-B",
                      std::string(TEVRIN_SOURCE_DIR) + "/tests/simulator/auth_service.py"},
                     input.read_end.get(), output.write_end.get());
        stdin_ = std::move(input.write_end);
        output.write_end.reset();

        port_ = std::atoi(read_line(output.read_end.get(), kLimit).c_str());
        if (port_ <= 0) {
            stop();
            throw std::runtime_error("the simulator did not report its port");
        }
    }
    ~AuthServiceSimulator() { stop(); }
    AuthServiceSimulator(const AuthServiceSimulator&) = delete;
    AuthServiceSimulator& operator=(const AuthServiceSimulator&) = delete;

    int port() const { return port_; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The service URI the agent is configured with.
    std::string base_uri() const { return origin() + "/clientapi/5"; }

    // POSTs `body` to `path` (e.g. "/clientapi/5/task"). With `pinned_key`
    // ("sha256//" + Base64 of the key digest) curl refuses a server whose
    // certificate key has another digest, and the reply's status stays 0.
    HttpReply post(const std::string& path, const std::string& body,
                   const std::string& pinned_key = {}) const {
        // The status code follows the body on a line of its own.
        std::vector<std::string> arguments = {"curl",
                                              "--silent",
                                              "--insecure",
                                              "--max-time",
                                              "30",
                                              "--data-binary",
                                              "@-",
                                              "--write-out",
                                              "\n%{http_code}",
                                              "--header",
                                              "Content-Type: application/json"};
        if (!pinned_key.empty()) {
            arguments.insert(arguments.end(), {"--pinnedpubkey", pinned_key});
        }
        arguments.push_back(origin() + path);
        std::string text = run(arguments, body);
        HttpReply reply;
        std::size_t newline = text.rfind('\n');
        if (newline == std::string::npos) {
            return reply;
        }
        reply.status = std::atoi(text.c_str() + newline + 1);
        reply.body = text.substr(0, newline);
        return reply;
    }

    // Sets the replies to the next channel requests, one JSON object per request
    // in a JSON list, replacing any still unused (the keys are described in
    // auth_service.py). Requests beyond the list get the ordinary replies.
    void plan(const std::string& json_list) const {
        if (post("/control/plan", json_list).status != 200) {
            throw std::runtime_error("the simulator refused the plan");
        }
    }

    // Every channel request received so far, as a JSON list.
    std::string log() const {
        return run(
            {"curl", "--silent", "--insecure", "--max-time", "30", origin() + "/control/log"}, {});
    }

private:
    // Runs a program with `input` on its stdin and returns its stdout.
    static std::string run(const std::vector<std::string>& arguments, const std::string& input) {
        using namespace simulator_detail;
        Pipe in;
        Pipe out;
        pid_t pid = spawn(arguments, in.read_end.get(), out.write_end.get());
        in.read_end.reset();
        out.write_end.reset();
        // Bodies are small next to a pipe's buffer, and curl reads all of its
        // input before it writes any output.
        for (std::size_t done = 0; done < input.size();) {
            ssize_t n = ::write(in.write_end.get(), input.data() + done, input.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        in.write_end.reset();
        std::string text = read_all(out.read_end.get());
        qv::test::detail::wait_for(pid, qv::test::detail::command_text(arguments));
        return text;
    }

    void stop() {
        if (pid_ <= 0) {
            return;
        }
        stdin_.reset();  // the simulator ends when its input closes
        try {
            if (!qv::test::detail::wait_status(pid_, simulator_detail::kLimit)) {
                qv::test::detail::kill_and_collect(pid_);
            }
        } catch (const std::exception&) {
            // Called by the destructor too: nothing more to do for it.
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    simulator_detail::Descriptor stdin_;
    int port_ = 0;
};

}  // namespace qv::test
