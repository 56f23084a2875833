#pragma once
// The providers that describe the machine itself: the nine classes of its
// management data and the paired Bluetooth devices.

#include "device/property_collector.hpp"
#include "platform/bluetooth/bluetooth.hpp"

#include <memory>

namespace qv::device::v5 {

// Registers the baseboard, the eight further class providers and then the
// Bluetooth provider (on the system's radio), in that order. Unless a source
// answers the query service already, this machine's files are made to answer it.
void add_windows_providers(PropertyCollector& collector);

// The same with the Bluetooth provider on `radio`.
void add_windows_providers(PropertyCollector& collector,
                           std::shared_ptr<platform::BluetoothRadio> radio);

}  // namespace qv::device::v5
