#pragma once
// A display a test can end: a socket that listens where an X server of display
// number N does, in Linux's abstract namespace ("@/tmp/.X11-unix/X<N>"), so
// that whoever asks whether the display is still there gets the answer an X
// server would give, and gone once the test closes it, as at a log-out. The
// number is picked far above those X servers take, and retried when taken.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

namespace qv::test {

class FakeDisplay {
public:
    FakeDisplay() {
        std::random_device random;
        for (int attempt = 0; attempt < 100 && socket_ < 0; ++attempt) {
            number_ = 20000 + static_cast<int>(random() % 30000);
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(number_);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + 1, name.data(), name.size());
            const int candidate = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::bind(candidate, reinterpret_cast<const sockaddr*>(&address),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) ==
                    0 &&
                ::listen(candidate, 16) == 0) {
                socket_ = candidate;
            } else {
                ::close(candidate);
            }
        }
        if (socket_ < 0) {
            throw std::runtime_error("no display number free for a fake display");
        }
    }
    ~FakeDisplay() { end(); }
    FakeDisplay(const FakeDisplay&) = delete;
    FakeDisplay& operator=(const FakeDisplay&) = delete;

    // What DISPLAY holds for it.
    std::string name() const { return ":" + std::to_string(number_); }

    // The session ends: nobody listens there any more.
    void end() {
        if (socket_ >= 0) {
            ::close(socket_);
            socket_ = -1;
        }
    }

private:
    int number_ = 0;
    int socket_ = -1;
};

}  // namespace qv::test
