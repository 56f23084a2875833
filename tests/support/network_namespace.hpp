#pragma once
// A network namespace of the test's own: only a loopback interface, brought up,
// where no listener of any other process on the machine can be reached. For a
// test whose claim needs ports that another program (another user's agent)
// holds on the machine's loopback.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qv::test {

namespace detail {

inline bool write_proc_file(const std::string& path, const std::string& text) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    const bool written =
        ::write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(descriptor);
    return written;
}

// A network namespace for a process without CAP_SYS_ADMIN: inside a user
// namespace of its own, where this user keeps its own ids. Only a process of
// one thread may make one.
inline bool enter_user_and_network_namespace() {
    const uid_t user = ::getuid();
    const gid_t group = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return false;
    }
    return write_proc_file("/proc/self/setgroups", "deny") &&
           write_proc_file("/proc/self/uid_map",
                           std::to_string(user) + " " + std::to_string(user) + " 1") &&
           write_proc_file("/proc/self/gid_map",
                           std::to_string(group) + " " + std::to_string(group) + " 1");
}

}  // namespace detail

// Moves the calling thread into a new network namespace (inside a user
// namespace of its own where the process may not make one otherwise); the
// processes and threads it starts from then on share it. False, and nothing
// changed, when neither can be made; throws when the new namespace's loopback
// cannot be brought up.
inline bool enter_own_network_namespace() {
    if (::unshare(CLONE_NEWNET) != 0) {
        if (errno != EPERM || !detail::enter_user_and_network_namespace()) {
            return false;
        }
    }
    const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = descriptor >= 0 && ::ioctl(descriptor, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(descriptor, SIOCSIFFLAGS, &request) == 0;
    }
    const int error = errno;
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    if (!up) {
        throw std::runtime_error(std::string("cannot bring up lo in a new network namespace: ") +
                                 std::strerror(error));
    }
    return true;
}

}  // namespace qv::test
