// Whether the desktop session a program was started in has ended, told by the
// displays it names: a display that listens, one that has gone, and the forms
// of the display variables that cannot tell.
#include "platform/desktop/desktop_session.hpp"

#include "support/fake_display.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace qv::platform {
namespace {

using qv::test::ScopedEnvironment;

// A Wayland compositor's socket in a runtime folder.
class FakeCompositor {
public:
    explicit FakeCompositor(const std::string& path)
        : socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(socket_, 4), 0);
    }
    ~FakeCompositor() { ::close(socket_); }

private:
    int socket_;
};

TEST(DesktopSession, EndsOnlyWhenEveryDisplayItHadIsGone) {
    qv::test::ScratchDirectory runtime;
    qv::test::FakeDisplay x;
    qv::test::FakeDisplay gone_x;
    gone_x.end();
    const std::string wayland = (runtime.path() / "wayland-7").string();
    std::optional<FakeCompositor> compositor;
    compositor.emplace(wayland);
    const ScopedEnvironment runtime_folder("XDG_RUNTIME_DIR", runtime.path().string());

    const struct {
        const char* what;
        std::optional<std::string> display;
        std::optional<std::string> wayland_display;
        bool ended;
    } cases[] = {
        {"no display at all: nothing to tell by", std::nullopt, std::nullopt, false},
        {"an empty DISPLAY is none", "", std::nullopt, false},
        {"an X display that listens", x.name(), std::nullopt, false},
        {"the same, with a screen number", x.name() + ".0", std::nullopt, false},
        {"an X display that has gone", gone_x.name(), std::nullopt, true},
        {"the same in the unix: form", "unix" + gone_x.name(), std::nullopt, true},
        {"a display of another host is not looked up", "far.example:0", std::nullopt, false},
        {"not a display name", "nonsense", std::nullopt, false},
        {"a Wayland display that listens", std::nullopt, "wayland-7", false},
        {"a Wayland display by its path", std::nullopt, wayland, false},
        {"a Wayland display that has gone", std::nullopt, "wayland-9", true},
        {"X gone, Wayland still there", gone_x.name(), "wayland-7", false},
        {"both gone", gone_x.name(), "wayland-9", true},
    };
    for (const auto& c : cases) {
        const ScopedEnvironment display("DISPLAY", c.display);
        const ScopedEnvironment wayland_display("WAYLAND_DISPLAY", c.wayland_display);
        EXPECT_EQ(desktop_session_ended(), c.ended) << c.what;
    }

    // The session ends while the program runs.
    const ScopedEnvironment display("DISPLAY", x.name());
    EXPECT_FALSE(desktop_session_ended());
    x.end();
    EXPECT_TRUE(desktop_session_ended());
}

}  // namespace
}  // namespace qv::platform
