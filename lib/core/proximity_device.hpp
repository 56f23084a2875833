#pragma once
// The Bluetooth device the user chose for proximity authentication.

#include <string>

namespace qv {

struct ProximityDevice {
    std::string name;     // as the system names the device, in UTF-8
    std::string address;  // the 12-character address text

    friend bool operator==(const ProximityDevice&, const ProximityDevice&) = default;
};

}  // namespace qv
