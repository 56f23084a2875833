#pragma once
// A TCP server on 127.0.0.1 that plays a script against each connection it
// accepts, for what no real peer does on request: hostile proxy replies,
// silence, responses cut short. Scripts run on the server's own thread, one
// connection after the other, and see every wait end when the server stops.

#include "support/free_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::web::test {

// A listening socket on 127.0.0.1 at a port the system picks; throws `what`
// when it cannot be made.
inline int listen_on_loopback(int backlog, unsigned short& port, const char* what) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) {
            ::close(listener);
        }
        throw std::runtime_error(what);
    }
    port = ntohs(address.sin_port);
    return listener;
}

// What a script received, collected on the server's thread and read from the test's.
class Received {
public:
    void add(const std::string& bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(bytes);
        }
        added_.notify_all();
    }
    std::vector<std::string> items() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    // The items once there are at least `count`, or after 30 s those there are:
    // a client that gave up on a silent script may finish before the script has
    // recorded what it sent.
    std::vector<std::string> items_when(std::size_t count) const {
        std::unique_lock<std::mutex> lock(mutex_);
        added_.wait_for(lock, std::chrono::seconds(30), [&] { return items_.size() >= count; });
        return items_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<std::string> items_;
};

// One accepted connection, as a script sees it.
class ScriptedPeer {
public:
    ScriptedPeer(int descriptor, const std::atomic<bool>& stopping)
        : descriptor_(descriptor), stopping_(stopping) {}

    // Exactly `count` bytes, or fewer when the client closed or the server stops.
    std::string receive(std::size_t count) {
        std::string bytes;
        char byte = 0;
        while (bytes.size() < count && wait(POLLIN) && ::recv(descriptor_, &byte, 1, 0) == 1) {
            bytes.push_back(byte);
        }
        return bytes;
    }

    // Everything up to and including `delimiter`.
    std::string receive_until(const std::string& delimiter) {
        std::string bytes;
        char byte = 0;
        while (!bytes.ends_with(delimiter) && wait(POLLIN) &&
               ::recv(descriptor_, &byte, 1, 0) == 1) {
            bytes.push_back(byte);
        }
        return bytes;
    }

    void send(const std::string& bytes) {
        ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // Waits `duration`; false when the client went or the server stops meanwhile.
    bool pause(std::chrono::milliseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until) {
            if (stopping_) {
                return false;
            }
            pollfd ready{descriptor_, POLLIN, 0};
            if (::poll(&ready, 1, 10) > 0) {
                char byte = 0;
                if (::recv(descriptor_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
                    return false;
                }
            }
        }
        return true;
    }

    // Says nothing until the client gives up or the server stops.
    void stay_silent() {
        char byte = 0;
        while (wait(POLLIN) && ::recv(descriptor_, &byte, 1, 0) == 1) {
        }
    }

private:
    // False once the server stops; polls in short rounds to notice that.
    bool wait(short events) {
        while (!stopping_) {
            pollfd ready{descriptor_, events, 0};
            if (::poll(&ready, 1, 50) > 0) {
                return true;
            }
        }
        return false;
    }

    int descriptor_;
    const std::atomic<bool>& stopping_;
};

class ScriptedServer {
public:
    using Script = std::function<void(ScriptedPeer&)>;

    // Plays `script` against every connection until the server is destroyed.
    explicit ScriptedServer(Script script)
        : script_(std::move(script)),
          listener_(listen_on_loopback(16, port_, "scripted server cannot listen")) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    unsigned short port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    // Waits until `count` connections were accepted; the server's thread may
    // still be on its way to a connection the client has long given up.
    // False when that has not happened within 30 s.
    bool wait_for_connections(int count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (connections_ < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) {
                continue;
            }
            const int descriptor = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (descriptor < 0) {
                continue;
            }
            ++connections_;
            ScriptedPeer peer(descriptor, stopping_);
            script_(peer);
            ::close(descriptor);
        }
    }

    Script script_;
    unsigned short port_ = 0;  // before the listener, whose making sets it
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A port whose connects never complete: its one-place queue is already full,
// so the kernel drops every further connection request unanswered.
class UnansweredPort {
public:
    UnansweredPort() : listener_(listen_on_loopback(0, port_, "cannot make an unanswered port")) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~UnansweredPort() {
        ::close(filler_);
        ::close(listener_);
    }
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    unsigned short port() const { return port_; }

private:
    unsigned short port_ = 0;  // before the listener, whose making sets it
    int listener_ = -1;
    int filler_ = -1;
};

}  // namespace qv::web::test
