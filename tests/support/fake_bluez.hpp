#pragma once
// A Bluetooth service for tests: a bus of its own that the system-bus variable
// points at (so this process and every program it starts use it), and a fake
// bluetoothd on it serving the devices a test lays out (see fake_bluez.py).

#include "support/peer_process.hpp"
#include "support/scoped_environment.hpp"

#include <chrono>
#include <string>
#include <thread>

namespace qv::test {

// The first line the program wrote, once there is one; empty after `limit`.
inline std::string first_output_line(const PeerProcess& process, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string output = process.output();
        const std::size_t end = output.find('\n');
        if (end != std::string::npos) {
            return output.substr(0, end);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// dbus-daemon with the session configuration, as the system bus while it lives.
class PrivateSystemBus {
public:
    PrivateSystemBus()
        : daemon_({"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                   "--print-address=1"}),
          address_(first_output_line(daemon_, std::chrono::seconds(5))),
          variable_("DBUS_SYSTEM_BUS_ADDRESS", address_) {}

    // Empty when the daemon did not start.
    const std::string& address() const { return address_; }

private:
    PeerProcess daemon_;
    std::string address_;
    ScopedEnvironment variable_;
};

// The fake bluetoothd with `devices` (a JSON list), with or without an adapter.
class FakeBluez {
public:
    explicit FakeBluez(const std::string& devices, bool adapter = true)
        : process_({"/usr/bin/python3", "-B",
                    std::string(TEVRIN_SOURCE_DIR) + "/tests/platform/bluetooth/data/fake_bluez.py",
                    devices, adapter ? "" : "no-adapter"}),
          ready_(first_output_line(process_, std::chrono::seconds(10)) == "ready") {}

    bool ready() const { return ready_; }
    std::string output() const { return process_.output(); }

private:
    PeerProcess process_;
    bool ready_;
};

}  // namespace qv::test
