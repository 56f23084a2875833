#pragma once
// Real peers for the client's tests: a TLS server, HTTP and SOCKS proxies, each
// started on a free loopback port from a configuration in this folder and
// stopped with its owner.

#include "support/file_contents.hpp"
#include "support/free_port.hpp"
#include "support/peer_process.hpp"
#include "support/scratch_directory.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::web::test {

inline const std::string kPeersDir = TEVRIN_SOURCE_DIR "/tests/web/peers/";
inline const std::string kTlsDir = TEVRIN_SOURCE_DIR "/tests/web/peers/client_tls/";

// The full path of `program` in PATH or the system folders; nothing when absent.
inline std::optional<std::string> find_program(const std::string& program) {
    std::string folders = std::getenv("PATH") ? std::getenv("PATH") : "";
    folders += ":/usr/sbin:/usr/bin:/sbin:/bin";
    std::stringstream list(folders);
    for (std::string folder; std::getline(list, folder, ':');) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / program;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return std::nullopt;
}

// Whether something accepts connections on 127.0.0.1:`port`; waits up to 10 s.
inline bool wait_for_port(unsigned short port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool accepted =
            ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        if (accepted) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A configuration of this folder with every "@NAME@" replaced, written to `path`.
inline void write_config(const std::string& template_name,
                         const std::map<std::string, std::string>& values,
                         const std::string& path) {
    std::string text = qv::test::read_file(kPeersDir + template_name);
    for (const auto& [name, value] : values) {
        const std::string marker = "@" + name + "@";
        for (std::size_t at = text.find(marker); at != std::string::npos;
             at = text.find(marker, at)) {
            text.replace(at, marker.size(), value);
        }
    }
    qv::test::write_file(path, text);
}

// A peer program listening on its own port, stopped with its owner.
class RunningPeer {
public:
    RunningPeer(const std::vector<std::string>& arguments, unsigned short port)
        : port_(port), process_(std::make_unique<qv::test::PeerProcess>(arguments)) {
        if (!wait_for_port(port_)) {
            throw std::runtime_error(arguments[0] +
                                     " did not listen; it said: " + process_->output());
        }
    }

    unsigned short port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string output() const { return process_->output(); }

private:
    unsigned short port_;
    std::unique_ptr<qv::test::PeerProcess> process_;
};

// openssl s_server with the test certificate for "localhost" (issued by
// data/tls/ca.pem) and any further options.
inline std::unique_ptr<RunningPeer> start_tls_server(const std::vector<std::string>& options) {
    const unsigned short port = qv::test::free_port();
    std::vector<std::string> arguments{"openssl", "s_server",
                                       "-accept", "127.0.0.1:" + std::to_string(port),
                                       "-cert",   kTlsDir + "server.pem",
                                       "-key",    kTlsDir + "server.key"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return std::make_unique<RunningPeer>(arguments, port);
}

// tinyproxy allowing CONNECT to `connect_port` only.
inline std::unique_ptr<RunningPeer> start_tinyproxy(const qv::test::ScratchDirectory& folder,
                                                    unsigned short connect_port) {
    const unsigned short port = qv::test::free_port();
    const std::string config = folder / "tinyproxy.conf";
    write_config("tinyproxy.conf.in",
                 {{"PORT", std::to_string(port)}, {"CONNECT_PORT", std::to_string(connect_port)}},
                 config);
    return std::make_unique<RunningPeer>(
        std::vector<std::string>{*find_program("tinyproxy"), "-d", "-c", config}, port);
}

// danted speaking SOCKS4 and SOCKS5 without authentication.
inline std::unique_ptr<RunningPeer> start_danted(const qv::test::ScratchDirectory& folder) {
    const unsigned short port = qv::test::free_port();
    const std::string config = folder / "danted.conf";
    write_config("danted.conf.in", {{"PORT", std::to_string(port)}}, config);
    return std::make_unique<RunningPeer>(
        std::vector<std::string>{*find_program("danted"), "-f", config, "-N", "1"}, port);
}

// microsocks: SOCKS5 that demands this user name and password.
inline std::unique_ptr<RunningPeer> start_microsocks(const std::string& user,
                                                     const std::string& password) {
    const unsigned short port = qv::test::free_port();
    return std::make_unique<RunningPeer>(
        std::vector<std::string>{*find_program("microsocks"), "-i", "127.0.0.1", "-p",
                                 std::to_string(port), "-u", user, "-P", password},
        port);
}

}  // namespace qv::web::test
