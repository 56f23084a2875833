#pragma once
// A blocking loopback client for server tests: send raw bytes, read the whole
// answer, learn that the connection was refused, or leave.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace qv::web::test {

class LoopbackClient {
public:
    // A socket that connect() connects later.
    LoopbackClient() : descriptor_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

    // Connects at once; a refused or failed connect throws.
    explicit LoopbackClient(unsigned short port, const char* address = "127.0.0.1")
        : LoopbackClient() {
        const int error = connect(port, address);
        if (error != 0) {
            throw std::runtime_error("connect failed: errno " + std::to_string(error));
        }
    }
    ~LoopbackClient() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // The errno of a connect to `address`:`port` (0 when it was accepted).
    static int connect_error(unsigned short port, const char* address = "127.0.0.1") {
        LoopbackClient probe;
        return probe.connect(port, address);
    }

    // Sends everything it can; a server that closed early ends the sending
    // silently, as the answer tells what happened.
    void send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n =
                ::send(descriptor_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    // Everything until the server closes. A server that stays silent for 30 s
    // fails the test instead of hanging it.
    std::string read_to_end() {
        std::string answer;
        char chunk[16384];
        for (;;) {
            pollfd wait{descriptor_, POLLIN, 0};
            if (::poll(&wait, 1, 30000) != 1) {
                throw std::runtime_error("no answer within 30 s; got so far: " + answer);
            }
            const ssize_t n = ::recv(descriptor_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return answer;  // closed (or reset after the reply)
            }
            answer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The body of one answer, as long as its Content-Length says (to the close
    // when it has none); empty when no complete head arrives.
    std::string read_body() {
        std::string answer;
        char chunk[16384];
        std::size_t head_end = std::string::npos;
        std::size_t wanted = std::string::npos;
        for (;;) {
            if (head_end == std::string::npos &&
                (head_end = answer.find("\r\n\r\n")) != std::string::npos) {
                head_end += 4;
                const std::size_t length = answer.find("Content-Length: ");
                if (length != std::string::npos && length < head_end) {
                    wanted = head_end + std::stoul(answer.substr(length + 16));
                }
            }
            if (wanted != std::string::npos && answer.size() >= wanted) {
                return answer.substr(head_end, wanted - head_end);
            }
            pollfd wait{descriptor_, POLLIN, 0};
            if (::poll(&wait, 1, 30000) != 1) {
                throw std::runtime_error("no answer within 30 s; got so far: " + answer);
            }
            const ssize_t n = ::recv(descriptor_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return head_end == std::string::npos ? std::string() : answer.substr(head_end);
            }
            answer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::string exchange(const std::string& request) {
        send(request);
        return read_to_end();
    }

    // Ends the stream, as a page that gives up its call does.
    void close() {
        ::close(descriptor_);
        descriptor_ = -1;
    }
    // Ends the connection with a reset rather than the end of the stream.
    void reset() {
        const linger abrupt{1, 0};
        ::setsockopt(descriptor_, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
        close();
    }

    // The errno of the connect (0 when it was accepted).
    int connect(unsigned short port, const char* address = "127.0.0.1") {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &target.sin_addr);
        if (::connect(descriptor_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            return errno;
        }
        return 0;
    }

private:
    int descriptor_ = -1;
};

}  // namespace qv::web::test
