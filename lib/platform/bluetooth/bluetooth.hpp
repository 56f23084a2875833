#pragma once
// The Bluetooth devices paired with this computer, and whether one of them
// offers a given service. On Linux the answers come from BlueZ over the system
// D-Bus (org.bluez: its org.bluez.Device1 objects, their "Paired" flag and
// "UUIDs" list). With no bus, no bluetoothd or no adapter there are simply no
// devices: that is not an error.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// A 48-bit address, least significant byte first: 00:1A:7D:DA:71:0B is
// {0x0B, 0x71, 0xDA, 0x7D, 0x1A, 0x00}.
using BluetoothAddress = std::array<std::uint8_t, 6>;

struct PairedBluetoothDevice {
    BluetoothAddress address{};
    // As the system names it: BlueZ's alias when the device gave no name (the
    // address, unless the user named it).
    std::string name;
    std::string system_id;  // the back end's own handle for the device
};

struct ServiceLookup {
    enum class Outcome { offered, not_offered, failed };
    Outcome outcome = Outcome::failed;
    int error = 0;       // an errno value when the lookup failed (ETIMEDOUT, EIO, ...)
    std::string detail;  // what failed, for the log
};

class BluetoothRadio {
public:
    virtual ~BluetoothRadio() = default;

    // The devices that are paired (bonded) with this computer, in the order the
    // system lists them; never searches the air. Empty on any failure.
    virtual std::vector<PairedBluetoothDevice> paired_devices() = 0;

    // The same, but nothing when the system has no Bluetooth to offer: no bus,
    // no Bluetooth service or no adapter. A list, maybe empty, means that a
    // device paired now would show up.
    virtual std::optional<std::vector<PairedBluetoothDevice>> find_paired_devices() {
        return paired_devices();
    }

    // Whether the device offers the service class `service_uuid` (lower-case
    // text form), answered within `limit`.
    virtual ServiceLookup lookup_service(const PairedBluetoothDevice& device,
                                         std::string_view service_uuid,
                                         std::chrono::milliseconds limit) = 0;
};

// BlueZ on the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the standard socket).
std::shared_ptr<BluetoothRadio> system_bluetooth_radio();

// "AA:BB:CC:DD:EE:FF" (either case) read into an address; false for any other text.
bool parse_bluetooth_address(std::string_view text, BluetoothAddress& out);

}  // namespace qv::platform
