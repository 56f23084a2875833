#include "platform/desktop/desktop_session.hpp"

#include "platform/system/unique_fd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {
namespace {

// A display answers when its socket takes a connection; refused or missing,
// it has gone. Nothing is sent: the connection only proves someone listens.
enum class Presence { here, gone, unknown };

// `abstract`: in Linux's abstract socket namespace, where X servers listen too.
Presence connect_local(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof address.sun_path) {
        return Presence::unknown;
    }
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return Presence::unknown;
    }
    int result = -1;
    do {
        result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return Presence::here;
    }
    return errno == ECONNREFUSED || errno == ENOENT ? Presence::gone : Presence::unknown;
}

// A display on the loopback address, whose server listens on TCP 6000 + N: the
// connection is made without blocking and given a second.
Presence connect_loopback(unsigned short port) {
    const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        return Presence::unknown;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return Presence::here;
    }
    if (errno == ECONNREFUSED) {
        return Presence::gone;
    }
    if (errno != EINPROGRESS) {
        return Presence::unknown;
    }
    pollfd wait{socket.get(), POLLOUT, 0};
    if (::poll(&wait, 1, 1000) != 1) {
        return Presence::unknown;
    }
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (error == 0) {
        return Presence::here;
    }
    return error == ECONNREFUSED ? Presence::gone : Presence::unknown;
}

// DISPLAY is "[host]:number[.screen]"; the local forms name the server's socket.
Presence x_display(std::string_view display) {
    const std::size_t colon = display.rfind(':');
    if (colon == std::string_view::npos) {
        return Presence::unknown;
    }
    const std::string_view host = display.substr(0, colon);
    const std::string_view rest = display.substr(colon + 1);
    unsigned number = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (error != std::errc() || end == rest.data() ||
        (end != rest.data() + rest.size() && *end != '.') || number > 59535) {
        return Presence::unknown;
    }
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        const Presence abstract = connect_local(path, true);
        return abstract == Presence::here ? abstract : connect_local(path, false);
    }
    if (host == "localhost" || host == "127.0.0.1") {
        return connect_loopback(static_cast<unsigned short>(6000 + number));
    }
    return Presence::unknown;
}

// WAYLAND_DISPLAY is a socket's name in the runtime folder, or its path.
Presence wayland_display(std::string_view display) {
    if (display.front() == '/') {
        return connect_local(std::string(display), false);
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') {
        return Presence::unknown;
    }
    return connect_local(std::string(runtime) + "/" + std::string(display), false);
}

std::optional<std::string_view> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') {
        return std::nullopt;
    }
    return std::string_view(value);
}

}  // namespace

bool desktop_session_ended() {
    const auto x = variable("DISPLAY");
    const auto wayland = variable("WAYLAND_DISPLAY");
    if (!x && !wayland) {
        return false;
    }
    // Ended only when every display it had says so. Wayland's is asked first:
    // where it answers, an X server that a connection would start (Xwayland,
    // on demand) is left alone.
    if (wayland && wayland_display(*wayland) != Presence::gone) {
        return false;
    }
    return !x || x_display(*x) == Presence::gone;
}

}  // namespace qv::platform
