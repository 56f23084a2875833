/*
 * Serves loopback HTTP on a background thread and records what it was asked. The constructor binds
 * and listens, reads back the port the kernel chose, opens a stop pipe and only then starts the
 * thread. serve() polls the listener and the pipe, reads each request's head, stores its first
 * line under the mutex, sends the fixed reply and closes the connection. The destructor closes the
 * pipe's write end to wake that poll, joins the thread and then closes the remaining descriptors.
 */
#pragma once
// A minimal HTTP server for tests on a loopback address of the test's choice
// (127.0.0.2 included): it records the request line of every request and answers
// each with a fixed status and body, then closes the connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class RecordingHttpServer {
public:
    explicit RecordingHttpServer(const std::string& address = "127.0.0.1", unsigned short port = 0,
                                 int status = 200, std::string body = "{\"statusCode\":200}")
        : status_(status), body_(std::move(body)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(port);
        socklen_t length = sizeof bound;
        // With port 0 the kernel picks a free port, and getsockname writes it back into `bound`.
        if (listener_ < 0 || ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&bound), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
            ::pipe2(stop_, O_CLOEXEC) != 0) {
            // The pipe is made last in the chain, so only the listener can be open when this
            // branch runs.
            if (listener_ >= 0) {
                ::close(listener_);
            }
            throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
        }
        port_ = ntohs(bound.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingHttpServer() {
        ::close(stop_[1]);
        thread_.join();
        ::close(stop_[0]);
        ::close(listener_);
    }
    RecordingHttpServer(const RecordingHttpServer&) = delete;
    RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

    unsigned short port() const { return port_; }
    // "GET /path HTTP/1.1" of every request so far, in order.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            pollfd waits[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            // A poll error or any event on the stop pipe ends the loop, even if a connection is
            // pending.
            if (::poll(waits, 2, -1) < 0 || waits[1].revents != 0) {
                return;
            }
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            std::string head;
            char buffer[1024];
            // Reading stops at the blank line that ends the headers, so a request body is never
            // read; a peer that closes early leaves whatever arrived, possibly an empty string.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    break;
                }
                head.append(buffer, static_cast<std::size_t>(got));
            }
            {
                std::lock_guard<std::mutex> guard(lock_);
                requests_.push_back(head.substr(0, head.find("\r\n")));
            }
            // The reply always says "Status", whatever the code, and the connection closes after
            // one request.
            const std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                                      " Status\r\nContent-Length: " + std::to_string(body_.size()) +
                                      "\r\nConnection: close\r\n\r\n" + body_;
            [[maybe_unused]] ssize_t sent = ::send(connection, reply.data(), reply.size(), 0);
            ::close(connection);
        }
    }

    int listener_ = -1;
    int stop_[2] = {-1, -1};
    unsigned short port_ = 0;
    int status_;
    std::string body_;
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace qv::test
