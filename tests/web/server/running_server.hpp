#pragma once
// A local server running for the length of a test scope, with a handler that
// records what it was asked.

#include "support/tcp_sockets.hpp"
#include "web/server/logged_lines.hpp"
#include "web/server/web_server.hpp"

#include <sys/socket.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv::web::test {

inline const std::string kRootCertificate =
    std::string(TEVRIN_SOURCE_DIR) + "/resources/tls/root-ca.pem";

struct SeenRequest {
    std::string method;
    std::string target;
    std::string content;
};

// Answers "{}" for "*.json" paths and the path itself otherwise; "/throw" fails.
// Reads the bodies of requests under "/read/" only.
class RecordingHandler : public HttpRequestHandler {
public:
    bool reads_body(const HttpRequest& head) const override {
        return head.uri().path().rfind("/read/", 0) == 0;
    }

    bool handle_request(const HttpRequest& request, WebReply& reply) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back({request.method(), request.uri().text(), request.content()});
        }
        if (request.uri().path() == "/throw") {
            throw std::runtime_error("handler failed");
        }
        reply.set_uri(request.uri());
        const std::string path = request.uri().path();
        const bool json = path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0;
        reply.set_content(SharedBuffer(json ? std::string("{}") : path));
        return true;
    }

    std::vector<SeenRequest> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
};

// A server that is initialised and running for the length of a scope.
class RunningServer {
public:
    RunningServer(HttpRequestHandler& handler, bool use_tls, std::vector<unsigned short> ports,
                  ServerLimits limits = {})
        : server_(handler, use_tls, std::move(ports), limits) {
        // The capture is a log target, and targets are added before any other
        // thread logs: a test that reads the log later must not be the first
        // to add it while the server's threads write.
        qv::test::CapturedLog::instance();
        server_.initialize();
        server_.start_threads();
    }
    ~RunningServer() {
        server_.stop();
        server_.join();
    }
    unsigned short port() const { return server_.port(); }

private:
    WebServer server_;
};

inline std::string url(bool tls, const std::string& host, unsigned short port,
                       const std::string& path) {
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port) + path;
}

// The links under /proc/<pid>/fd of the TCP sockets whose local port is `port`
// (only those in `state` when given: "0A" is listening).
inline std::set<std::string> socket_inodes_on_port(unsigned short port,
                                                   const std::string& state = "") {
    std::set<std::string> inodes;
    for (const qv::test::TcpSocket& socket : qv::test::tcp_sockets()) {
        if (socket.local_port == port && (state.empty() || socket.state == state)) {
            inodes.insert("socket:[" + socket.inode + "]");
        }
    }
    return inodes;
}

// The descriptor of this process that holds the listener on `port`.
inline int listener_descriptor(unsigned short port) {
    const std::set<std::string> listeners = socket_inodes_on_port(port, "0A");
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (listeners.count(std::filesystem::read_symlink(entry.path(), ignored).string()) != 0) {
            return std::stoi(entry.path().filename().string());
        }
    }
    throw std::runtime_error("no listener on port " + std::to_string(port));
}

// Takes the listener on `port` out of the listening state, which makes every
// accept fail (EINVAL, logged as "system:22"), until one has failed, then makes
// it listen again. False when a step failed or no failure was logged in time.
inline bool fail_accepting_once(unsigned short port) {
    const int listener = listener_descriptor(port);
    const std::size_t failures = logged("system:22");
    return ::shutdown(listener, SHUT_RD) == 0 && wait_for_log("system:22", failures) &&
           ::listen(listener, 16) == 0;
}

}  // namespace qv::web::test
