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
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace qv::web::test {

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
        while (!bytes.ends_with(delimiter) && wait(POLLIN) && ::recv(descriptor_, &byte, 1, 0) == 1) {
            bytes.push_back(byte);
        }
        return bytes;
    }

    void send(const std::string& bytes) {
        ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listener_);
            throw std::runtime_error("scripted server cannot listen");
        }
        port_ = ntohs(address.sin_port);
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
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A port whose connects never complete: its one-place queue is already full,
// so the kernel drops every further connection request unanswered.
class UnansweredPort {
public:
    UnansweredPort() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot make an unanswered port");
        }
        port_ = ntohs(address.sin_port);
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
    int listener_ = -1;
    int filler_ = -1;
    unsigned short port_ = 0;
};

}  // namespace qv::web::test
