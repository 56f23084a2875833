/*
 * Turns a property item tree into nested JSON objects by recursion. The member names are decoded
 * once into an ItemKeys that is passed down to every level.
 */
#include "device/property_item.hpp"

#include "core/scrambled_strings.hpp"

namespace qv::device::v5 {

namespace {

// The member names, decoded once per fingerprint rather than once per item.
struct ItemKeys {
    std::string name = scrambled_string(ScrambledString::property_item_name);
    std::string properties = scrambled_string(ScrambledString::property_item_properties);
    std::string children = scrambled_string(ScrambledString::property_item_children);
    std::string key = scrambled_string(ScrambledString::property_key);
    std::string value = scrambled_string(ScrambledString::property_value);
};

qv::json::JsonValue item_to_json(const PropertyItem& item, const ItemKeys& keys) {
    // The name always comes first; properties and children are appended only when there are any,
    // so a bare leaf becomes an object with the name member alone.
    qv::json::JsonMembers members{{keys.name, item.name}};
    if (!item.properties.empty()) {
        qv::json::JsonElements properties;
        properties.reserve(item.properties.size());
        for (const Property& property : item.properties) {
            // Each property becomes its own two-member object in an array, which keeps the order
            // and any repeated keys.
            properties.emplace_back(
                qv::json::JsonMembers{{keys.key, property.first}, {keys.value, property.second}});
        }
        members.emplace_back(keys.properties, properties);
    }
    if (!item.children.empty()) {
        qv::json::JsonElements children;
        children.reserve(item.children.size());
        for (const PropertyItem& child : item.children) {
            // Recursion goes as deep as the tree; the same keys object is reused at every level.
            children.push_back(item_to_json(child, keys));
        }
        members.emplace_back(keys.children, children);
    }
    return members;
}

}  // namespace

qv::json::JsonValue to_json(const PropertyItem& item) {
    return item_to_json(item, ItemKeys{});
}

}  // namespace qv::device::v5
