#pragma once
// What the proxy fuzz targets share: a connection whose far end has already
// said everything the input holds and then closed, a resolver that needs no
// network, and a log that refuses any line a peer could have broken in two.

#include "core/log.hpp"
#include "web/proxy/proxy_channel.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace qv::fuzzing {

// Aborts on a logged line that holds a control character.
class OneLineLog : public qv::LogTarget {
public:
    void write(unsigned, int, const std::string& message) override {
        for (const char c : message) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                std::abort();
            }
        }
    }
};

inline void log_to_one_line_check() {
    static const bool installed = [] {
        qv::add_log_target(boost::make_shared<OneLineLog>());
        return true;
    }();
    (void)installed;
}

// A stream socket whose peer has written `size` bytes of `data` and closed its
// side, so every read after them ends the stream.
class AnsweredSocket {
public:
    AnsweredSocket(const std::uint8_t* data, std::size_t size) {
        int ends[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            std::abort();
        }
        peer_ = ends[1];
        for (std::size_t sent = 0; sent < size;) {
            const ssize_t n = ::send(peer_, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) {
                break;  // beyond the socket's buffer: the rest is never read
            }
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(peer_, SHUT_WR);
        socket_.assign(boost::asio::ip::tcp::v4(), ends[0]);
    }
    ~AnsweredSocket() { ::close(peer_); }
    AnsweredSocket(const AnsweredSocket&) = delete;
    AnsweredSocket& operator=(const AnsweredSocket&) = delete;

    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_{io_};
    int peer_ = -1;
};

inline qv::web::NameResolver loopback_resolver() {
    return [](const std::string&, const std::string& service) {
        return qv::web::Endpoints{{boost::asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(std::stoi(service))}};
    };
}

inline qv::web::Deadline soon() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(5);
}

}  // namespace qv::fuzzing
