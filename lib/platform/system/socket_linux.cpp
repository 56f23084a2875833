/*
 * Linux versions of the socket calls declared in the header. Accept, receive and send retry on
 * EINTR and report any other failure through the error_code, which they clear on success. Only
 * socket creation throws. Every descriptor made here gets close-on-exec in the same system call
 * that creates it.
 */
#include "platform/system/socket.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qv::platform {

int open_stream_socket(AddressFamily family) {
    // The enum has two members, so anything other than ipv6 means AF_INET.
    const int domain = family == AddressFamily::ipv6 ? AF_INET6 : AF_INET;
    // SOCK_CLOEXEC in the type sets close-on-exec as the socket is made, leaving no moment in
    // which a fork and exec on another thread could inherit it.
    const int descriptor = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        throw std::system_error(errno, std::system_category(), "socket");
    }
    return descriptor;
}

int accept_connection(int listener, std::error_code& error) {
    for (;;) {
        // The peer's address is not wanted. On Linux the accepted socket does not inherit
        // O_NONBLOCK from the listener, so both flags are given here.
        const int descriptor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor >= 0) {
            error.clear();
            return descriptor;
        }
        // EINTR means the call was cut off before it took a connection, so trying again loses
        // nothing. errno is read before any other call can change it.
        if (errno != EINTR) {
            error.assign(errno, std::system_category());
            return -1;
        }
    }
}

long receive_available(int descriptor, void* data, std::size_t size, std::error_code& error) {
    for (;;) {
        // MSG_DONTWAIT makes only this call non-blocking, whatever mode the descriptor is in.
        const ssize_t received = ::recv(descriptor, data, size, MSG_DONTWAIT);
        if (received >= 0) {
            error.clear();
            return static_cast<long>(received);
        }
        if (errno != EINTR) {
            error.assign(errno, std::system_category());
            return -1;
        }
    }
}

long send_available(int descriptor, const ByteRange* ranges, std::size_t count,
                    std::error_code& error) {
    // sendmsg takes iovec entries, whose base pointer is not const; sendmsg only reads through it,
    // so the const_cast is harmless.
    std::vector<iovec> pieces;
    pieces.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        pieces.push_back({const_cast<void*>(ranges[i].data), ranges[i].size});
    }
    // Zeroed: no destination address, no control data, no flags.
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = pieces.size();
    for (;;) {
        // The result may be smaller than the sum of the sizes; the caller must move past the bytes
        // written. MSG_NOSIGNAL turns a closed peer into EPIPE in error instead of SIGPIPE.
        const ssize_t sent = ::sendmsg(descriptor, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            error.clear();
            return static_cast<long>(sent);
        }
        if (errno != EINTR) {
            error.assign(errno, std::system_category());
            return -1;
        }
    }
}

void shut_down_connection(int descriptor) {
    ::shutdown(descriptor, SHUT_RDWR);
}

void close_descriptor(int descriptor) {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    ::close(descriptor);
}

// Returns 0 if the limits cannot be read. If raising fails, it returns the old soft limit. For
// example, soft 1024 and hard 4096 give 4096.
unsigned long raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return static_cast<unsigned long>(limit.rlim_cur);
}

}  // namespace qv::platform
