#pragma once
// The device fingerprint is a tree of named items carrying text properties; the
// same item carries the Bluetooth device of a proximity activation.

#include "json/json_value.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qv::device::v5 {

// Key first, then value.
using Property = std::pair<std::string, std::string>;

// Both lists keep insertion order and may repeat keys or child names.
struct PropertyItem {
    explicit PropertyItem(std::string item_name) : name(std::move(item_name)) {}

    void add_property(const char* key, const std::string& value) {
        properties.emplace_back(key, value);
    }

    // Neither properties nor children.
    bool empty() const { return properties.empty() && children.empty(); }

    std::string name;
    std::vector<PropertyItem> children;
    std::vector<Property> properties;
};

// The item as the service reads it: the name always, then the properties and the
// children each only when there are any, so no member is ever null or empty.
qv::json::JsonValue to_json(const PropertyItem& item);

}  // namespace qv::device::v5
