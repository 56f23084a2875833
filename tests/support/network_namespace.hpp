#pragma once
// A network namespace of the test's own: only a loopback interface, brought up,
// where no listener of any other process on the machine can be reached. For a
// test whose claim needs ports that another program (another user's agent)
// holds on the machine's loopback.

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

// Moves the calling thread into a new network namespace; the processes and
// threads it starts from then on share it. False, and nothing changed, when
// the process may not make one (it takes CAP_SYS_ADMIN); throws when the new
// namespace's loopback cannot be brought up.
inline bool enter_own_network_namespace() {
    if (::unshare(CLONE_NEWNET) != 0) {
        if (errno == EPERM) {
            return false;
        }
        throw std::runtime_error(std::string("unshare(CLONE_NEWNET) failed: ") +
                                 std::strerror(errno));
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
