#pragma once
// A private desktop for one test: Xvfb on a display number the server picks
// itself (so parallel tests never share one), a D-Bus session bus of its own, a
// window manager (openbox), an embedded tray (trayer) and a notification daemon
// (dunst), plus a recorder of every notification sent on the bus. The test
// process's DISPLAY and DBUS_SESSION_BUS_ADDRESS point at it while it lives, so
// GTK in the test and every program the test starts use it.

#include "support/eventually.hpp"
#include "support/file_contents.hpp"
#include "support/peer_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::test {

class XSession {
public:
    struct Options {
        bool window_manager = true;
        bool tray = true;
        bool notifications = true;
    };

    // How long each part of the session may take to come up. Generous: beside
    // the whole suite on a loaded machine, openbox has been seen to need more
    // than ten seconds before it answers.
    static constexpr std::chrono::seconds kStartLimit{30};

    XSession() : XSession(Options{}) {}
    explicit XSession(Options options) {
        xvfb_ = std::make_unique<PeerProcess>(std::vector<std::string>{
            "Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        display_ =
            ":" + wait_for_line(*xvfb_, [](const std::string& line) {
                return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
            });
        // A socket in the file system, not the abstract one of the session's
        // default: a program the test starts in a network namespace of its own
        // reaches it too.
        bus_ = std::make_unique<PeerProcess>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                     "--address=unix:path=" + (bus_folder_ / "bus")});
        bus_address_ = wait_for_line(
            *bus_, [](const std::string& line) { return line.rfind("unix:", 0) == 0; });
        environment_.emplace_back(std::make_unique<ScopedEnvironment>("DISPLAY", display_));
        environment_.emplace_back(
            std::make_unique<ScopedEnvironment>("DBUS_SESSION_BUS_ADDRESS", bus_address_));
        // No accessibility bus, settings daemon or virtual file system is started
        // behind the test's back.
        for (const auto& [name, value] : {std::pair{"NO_AT_BRIDGE", "1"},
                                          {"GSETTINGS_BACKEND", "memory"},
                                          {"GIO_USE_VFS", "local"},
                                          {"GTK_THEME", "Adwaita"}}) {
            environment_.emplace_back(std::make_unique<ScopedEnvironment>(name, value));
        }
        if (options.window_manager) {
            window_manager_ = std::make_unique<PeerProcess>(std::vector<std::string>{"openbox"});
            wait_until(
                [] {
                    return run({"wmctrl", "-m"}).exit_code == 0;
                },
                kStartLimit, "the window manager");
        }
        if (options.notifications) {
            monitor_ = std::make_unique<PeerProcess>(std::vector<std::string>{
                "dbus-monitor", "--address", bus_address_,
                "interface='org.freedesktop.Notifications',member='Notify'"});
            // It gives up its bus name when it becomes a monitor: from then on
            // it sees every notification.
            wait_until(
                [this] { return monitor_->output().find("member=NameLost") != std::string::npos; },
                kStartLimit, "the notification recorder");
            notification_daemon_ = std::make_unique<PeerProcess>(std::vector<std::string>{"dunst"});
            wait_until(
                [] {
                    return run({"dbus-send", "--session", "--print-reply",
                                "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner",
                                "string:org.freedesktop.Notifications"})
                               .output.find("boolean true") != std::string::npos;
                },
                kStartLimit, "the notification daemon");
        }
        if (options.tray) {
            tray_ = std::make_unique<PeerProcess>(
                std::vector<std::string>{"trayer", "--edge", "top", "--align", "right",
                                         "--widthtype", "request", "--height", "32"});
            wait_until([] { return tray_window().has_value(); }, kStartLimit, "the tray");
        }
    }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    const std::string& display() const { return display_; }
    const std::string& bus_address() const { return bus_address_; }
    // The notification daemon's process, for a test that makes it stop answering.
    pid_t notification_daemon() const {
        return notification_daemon_ ? notification_daemon_->pid() : -1;
    }

    // The end of a session, as at a log-out: the X server, or the session bus,
    // has ended when this returns, and whatever ran on it has lost it.
    void end_display() { xvfb_.reset(); }
    void end_bus() { bus_.reset(); }

    // Each call of a session program (xdotool, wmctrl, import, dbus-send) ends
    // within this, or fails the test naming the program.
    static constexpr std::chrono::seconds kToolLimit{20};

    static PeerResult run(const std::vector<std::string>& arguments) {
        return run_peer(arguments, {}, kToolLimit);
    }

    // xdotool's output with the trailing line break removed.
    static std::string xdotool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        std::string output = run(arguments).output;
        while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
            output.pop_back();
        }
        return output;
    }

    // The id of a visible window whose name matches, once there is one.
    static std::optional<std::string> wait_for_window(const std::string& name,
                                                      std::chrono::milliseconds limit) {
        std::optional<std::string> found;
        wait_until(
            [&] {
                const std::string ids = xdotool({"search", "--onlyvisible", "--name", name});
                if (ids.empty() || ids.find_first_not_of("0123456789\n") != std::string::npos) {
                    return false;
                }
                found = ids.substr(0, ids.find('\n'));
                return true;
            },
            limit, nullptr);
        return found;
    }

    // The trayer window that holds the icons: the bar as high as the tray (its
    // width grows with the icons it holds).
    static std::optional<std::string> tray_window() {
        std::istringstream ids(xdotool({"search", "--onlyvisible", "--class", "trayer"}));
        std::string id;
        while (std::getline(ids, id)) {
            const auto [x, y, width, height] = geometry(id);
            (void)x, (void)y, (void)width;
            if (height > 10) {
                return id;
            }
        }
        return std::nullopt;
    }

    struct Box {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };

    static Box geometry(const std::string& window) {
        // "WINDOW=..\nX=..\nY=..\nWIDTH=..\nHEIGHT=..\nSCREEN=.."
        std::istringstream lines(xdotool({"getwindowgeometry", "--shell", window}));
        Box box;
        std::string line;
        while (std::getline(lines, line)) {
            const auto value = [&line] { return std::atoi(line.c_str() + line.find('=') + 1); };
            if (line.rfind("X=", 0) == 0) {
                box.x = value();
            } else if (line.rfind("Y=", 0) == 0) {
                box.y = value();
            } else if (line.rfind("WIDTH=", 0) == 0) {
                box.width = value();
            } else if (line.rfind("HEIGHT=", 0) == 0) {
                box.height = value();
            }
        }
        return box;
    }

    // The screen as a PNG file.
    static void screenshot(const std::filesystem::path& file) {
        std::filesystem::create_directories(file.parent_path());
        const PeerResult taken = run({"import", "-window", "root", file.string()});
        if (taken.exit_code != 0) {
            throw std::runtime_error("screenshot failed: " + taken.output);
        }
    }

    // The colour of one pixel of the screen, as "#RRGGBB".
    static std::string pixel(int x, int y) {
        const std::string output =
            run({"import", "-window", "root", "-crop",
                 "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"})
                .output;
        // "# ImageMagick pixel enumeration: ...\n0,0: (208,32,32)  #D02020  srgb(...)"
        const std::size_t hash = output.find('#', output.find('\n'));
        return hash == std::string::npos ? "" : output.substr(hash, 7);
    }

    // Every notification the daemon was sent so far, as dbus-monitor printed it.
    std::string notifications() const { return monitor_ ? monitor_->output() : ""; }

    // Polls `ready` every 50 ms; throws naming `what` when it stays false past the
    // limit (returns quietly when `what` is null).
    template <class Ready>
    static bool wait_until(Ready ready, std::chrono::milliseconds limit, const char* what) {
        if (eventually(ready, limit, std::chrono::milliseconds(50))) {
            return true;
        }
        if (what != nullptr) {
            throw std::runtime_error(std::string("timed out waiting for ") + what);
        }
        return false;
    }

private:
    template <class Matches>
    static std::string wait_for_line(const PeerProcess& process, Matches matches) {
        std::string found;
        wait_until(
            [&] {
                std::istringstream lines(process.output());
                for (std::string line; std::getline(lines, line);) {
                    if (matches(line)) {
                        found = line;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(10), "an answer from a session program");
        return found;
    }

    // Declared in start order, so they stop in reverse.
    ScratchDirectory bus_folder_;
    std::unique_ptr<PeerProcess> xvfb_;
    std::unique_ptr<PeerProcess> bus_;
    std::string display_;
    std::string bus_address_;
    std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
    std::unique_ptr<PeerProcess> window_manager_;
    std::unique_ptr<PeerProcess> monitor_;
    std::unique_ptr<PeerProcess> notification_daemon_;
    std::unique_ptr<PeerProcess> tray_;
};

}  // namespace qv::test
