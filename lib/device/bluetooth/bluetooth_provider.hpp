#pragma once
// The fingerprint provider of the paired Bluetooth devices that offer the
// agent's own Bluetooth service, and the address text the proximity flow uses.

#include "device/property_provider.hpp"
#include "platform/bluetooth/bluetooth.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::device::v5 {

// The service class the agent's companion device advertises.
inline constexpr std::string_view kAgentBluetoothService = "426c5a2e-c8ec-4286-bf0b-b5c15f510ba9";

// How long one device may take to say whether it offers the service: a radio
// that stopped answering must not stall the exchange the fingerprint is for.
inline constexpr std::chrono::milliseconds kServiceLookupLimit{2000};

// The address as 12 lower-case hex digits, most significant byte first, each
// byte right-aligned in two places and padded with a blank, not a zero:
// 00:1A:7D:DA:71:0B gives " 01a7dda71 b".
std::string format_bluetooth_address(const platform::BluetoothAddress& address);
// The same for an address held in the low 48 bits of a number.
std::string format_bluetooth_address(std::uint64_t address);

struct BluetoothDeviceRecord {
    std::uint64_t address = 0;  // the 48-bit address in the low bits
    std::string name;           // UTF-8; ill-formed parts of the system's text are dropped
    std::string system_id;
};

// The paired devices, in the system's order; empty without a radio.
std::vector<BluetoothDeviceRecord> list_bluetooth_devices(platform::BluetoothRadio& radio);

// Whether the device offers the agent's service. Throws
// boost::system::system_error (errno codes, ETIMEDOUT after kServiceLookupLimit)
// when the system cannot tell.
bool lookup_bluetooth_services(platform::BluetoothRadio& radio,
                               const BluetoothDeviceRecord& device);

// One item per paired device that offers the service: "name", "address" and a
// fixed signal value under the provider's third key. A device that does not
// answer within kServiceLookupLimit is left out (and logged); any other failed
// lookup fails the whole provider, as the collector expects.
class bluetoothdevice_provider : public PropertyProvider {
public:
    bluetoothdevice_provider(std::string name, std::shared_ptr<platform::BluetoothRadio> radio);

    std::string name() const override;

protected:
    void collect_properties(PropertyBuilder& builder) override;

private:
    std::string name_;
    std::shared_ptr<platform::BluetoothRadio> radio_;
};

}  // namespace qv::device::v5
