/*
 * Lists the system's paired Bluetooth devices, asks each whether it offers the agent's service,
 * and adds one property item for each device that does. Addresses move between the platform's byte
 * array, which holds the lowest byte at index 0, and a 48-bit number through bytes_of and
 * number_of. These two are inverses over the array's length. format_bluetooth_address prints an
 * address highest byte first. A service lookup that times out drops only its own device; any other
 * failed lookup propagates out of collect_properties.
 */
#include "device/bluetooth/bluetooth_provider.hpp"

#include "core/log.hpp"
#include "core/scrambled_strings.hpp"
#include "platform/text/unicode.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

namespace qv::device::v5 {
namespace {

platform::BluetoothAddress bytes_of(std::uint64_t address) {
    platform::BluetoothAddress bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Byte i takes bits 8i and up: 0x001A7DDA710B gives 0B 71 DA 7D 1A 00.
        bytes[i] = static_cast<std::uint8_t>(address >> (8 * i));
    }
    return bytes;
}

std::uint64_t number_of(const platform::BluetoothAddress& bytes) {
    std::uint64_t address = 0;
    // Walks from the last byte down, shifting each in below the earlier ones, so it undoes
    // bytes_of.
    for (std::size_t i = bytes.size(); i-- > 0;) {
        address = (address << 8) | bytes[i];
    }
    return address;
}

}  // namespace

std::string format_bluetooth_address(const platform::BluetoothAddress& address) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(12);
    // Iterating from the last index down prints the highest byte first.
    for (std::size_t i = address.size(); i-- > 0;) {
        const unsigned byte = address[i];
        // A byte under 0x10 gets a blank as its high digit, so 0x0B prints as " b" and 0x00 as "
        // 0".
        text += byte < 0x10 ? ' ' : kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

std::string format_bluetooth_address(std::uint64_t address) {
    return format_bluetooth_address(bytes_of(address));
}

std::vector<BluetoothDeviceRecord> list_bluetooth_devices(platform::BluetoothRadio& radio) {
    std::vector<BluetoothDeviceRecord> records;
    for (const platform::PairedBluetoothDevice& device : radio.paired_devices()) {
        // Only the name is rewritten; the address is packed into a number and the system id is
        // copied as it is.
        records.push_back(
            {number_of(device.address), platform::sanitize_utf8(device.name), device.system_id});
    }
    return records;
}

bool lookup_bluetooth_services(platform::BluetoothRadio& radio,
                               const BluetoothDeviceRecord& device) {
    // The record is turned back into the platform's form, with the address unpacked again by
    // bytes_of.
    const platform::PairedBluetoothDevice paired{bytes_of(device.address), device.name,
                                                 device.system_id};
    const platform::ServiceLookup lookup =
        radio.lookup_service(paired, kAgentBluetoothService, kServiceLookupLimit);
    // Outcome failed falls through to the throw below, carrying the platform's error number in the
    // generic (errno) category along with its detail text.
    switch (lookup.outcome) {
        case platform::ServiceLookup::Outcome::offered:
            return true;
        case platform::ServiceLookup::Outcome::not_offered:
            return false;
        case platform::ServiceLookup::Outcome::failed:
            break;
    }
    boost::throw_exception(boost::system::system_error(
        boost::system::error_code(lookup.error, boost::system::generic_category()), lookup.detail));
}

bluetoothdevice_provider::bluetoothdevice_provider(std::string name,
                                                   std::shared_ptr<platform::BluetoothRadio> radio)
    : name_(std::move(name)), radio_(std::move(radio)) {}

std::string bluetoothdevice_provider::name() const {
    return name_;
}

void bluetoothdevice_provider::collect_properties(PropertyBuilder& builder) {
    // The signal key is fetched once per collection, not once per device.
    const std::string signal_key = scrambled_string(ScrambledString::bluetooth_signal_key);
    for (const BluetoothDeviceRecord& device : list_bluetooth_devices(*radio_)) {
        bool offered = false;
        try {
            offered = lookup_bluetooth_services(*radio_, device);
        } catch (const boost::system::system_error& error) {
            // A device out of range or asleep answers late: that one is left
            // out, the others still count.
            if (error.code() != boost::system::errc::timed_out) {
                // A bare throw rethrows the original system_error unchanged, and the collection
                // ends there.
                throw;
            }
            // The message names the device by its formatted address and adds the error's text.
            log_message(kLogWarning, "Bluetooth device " +
                                         format_bluetooth_address(device.address) +
                                         " left out: " + error.what());
        }
        // After a logged timeout, offered is still false, so the timed-out device is skipped here
        // as well.
        if (!offered) {
            continue;
        }
        builder.begin_item();
        builder.add_property("name", device.name);
        builder.add_property("address", format_bluetooth_address(device.address));
        // Every item gets the same fixed signal text.
        builder.add_property(signal_key, "-40");
    }
}

}  // namespace qv::device::v5
