#pragma once
// A private Wayland session for one test: a headless weston whose socket lies
// in a scratch folder of its own, named by an absolute path, so that parallel
// tests never share one. The test process's WAYLAND_DISPLAY points at it and
// DISPLAY is unset while it lives, so every program the test starts opens it.

#include "support/eventually.hpp"
#include "support/peer_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::test {

class WaylandSession {
public:
    static constexpr std::chrono::seconds kStartLimit{30};

    // Whether weston can be started here at all.
    static bool available() { return run_peer({"sh", "-c", "command -v weston"}).exit_code == 0; }

    WaylandSession() {
        ::chmod(folder_.path().c_str(), 0700);
        const ScopedEnvironment runtime("XDG_RUNTIME_DIR", folder_.path().string());
        compositor_ = std::make_unique<PeerProcess>(
            std::vector<std::string>{"weston", "--backend=headless-backend.so",
                                     "--socket=wayland-test", "--idle-time=0", "--no-config"});
        if (!eventually([&] { return std::filesystem::exists(socket()); }, kStartLimit)) {
            throw std::runtime_error("weston made no socket within " +
                                     std::to_string(kStartLimit.count()) +
                                     " s: " + compositor_->output());
        }
        environment_.push_back(std::make_unique<ScopedEnvironment>("WAYLAND_DISPLAY", socket()));
        environment_.push_back(std::make_unique<ScopedEnvironment>("DISPLAY", std::nullopt));
    }

    std::string socket() const { return (folder_.path() / "wayland-test").string(); }

    // The compositor goes, as at a log-out: its clients lose their display.
    void end() { compositor_.reset(); }

private:
    ScratchDirectory folder_;
    std::unique_ptr<PeerProcess> compositor_;
    std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
};

}  // namespace qv::test
