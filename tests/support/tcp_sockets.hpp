#pragma once
// The TCP sockets of this network namespace as /proc shows them, and those a
// process holds: how a test tells its own programs' connections and listeners
// from those of the tests running beside it, which may use a neighbouring or
// the very same port a moment later.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qv::test {

struct TcpSocket {
    unsigned short local_port = 0;
    unsigned short remote_port = 0;
    std::string state;  // "0A" listening, "01" established
    std::string inode;
};

namespace detail {

inline unsigned short port_of(const std::string& address) {
    const auto colon = address.rfind(':');
    return colon == std::string::npos
               ? 0
               : static_cast<unsigned short>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

}  // namespace detail

// Every TCP socket, IPv4 and IPv6.
inline std::vector<TcpSocket> tcp_sockets() {
    std::vector<TcpSocket> sockets;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            sockets.push_back({detail::port_of(local), detail::port_of(remote), state, inode});
        }
    }
    return sockets;
}

// The inodes of the sockets process `pid` holds open.
inline std::set<std::string> socket_inodes_of(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code error;
    const auto folder = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (const auto& fd : std::filesystem::directory_iterator(folder, error)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        if (target.rfind("socket:[", 0) == 0) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    return inodes;
}

// Whether process `pid` holds a connection to `port` on this machine.
inline bool connected_to(pid_t pid, unsigned short port) {
    const std::set<std::string> held = socket_inodes_of(pid);
    for (const TcpSocket& socket : tcp_sockets()) {
        if (socket.remote_port == port && held.count(socket.inode) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace qv::test
