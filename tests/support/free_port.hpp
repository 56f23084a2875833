#pragma once
// Ports on 127.0.0.1 for tests: one that is free right now, and a listener that
// keeps a port taken for as long as it lives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace qv::test {

// Binds `descriptor`, a TCP socket, to 127.0.0.1:`port` (0: one the system
// picks) and listens on it; returns the port. Throws when either fails.
inline unsigned short listen_on_loopback(int descriptor, unsigned short port = 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(descriptor, 16) != 0 ||
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    return ntohs(address.sin_port);
}

// A listening socket on 127.0.0.1 (port 0: one the system picks), without
// address reuse, so nothing else can bind its port until it is destroyed. It
// never accepts: a connection attempt stays in its queue, where it can be seen.
class PortHolder {
public:
    explicit PortHolder(unsigned short port = 0) {
        descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (descriptor_ < 0) {
            throw std::runtime_error("socket failed");
        }
        try {
            port_ = listen_on_loopback(descriptor_, port);
        } catch (...) {
            ::close(descriptor_);
            throw;
        }
    }
    ~PortHolder() { ::close(descriptor_); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    unsigned short port() const { return port_; }
    // Whether anybody tried to connect so far.
    bool was_contacted() const {
        pollfd wait{descriptor_, POLLIN, 0};
        return ::poll(&wait, 1, 0) == 1;
    }

private:
    int descriptor_ = -1;
    unsigned short port_ = 0;
};

// A port that was free when asked; another process may take it before the
// caller binds it, which on loopback in a test run is rare enough to accept.
inline unsigned short free_port() {
    return PortHolder().port();
}

}  // namespace qv::test
