/*
 * Runs one management-data query for each collection, asking only for the mapped properties, and
 * renames each string result to its output key. The baseboard subclass uses the count that
 * collect_instances returns to decide whether to emit its placeholder item.
 */
#include "device/wmi/wmi_provider.hpp"

#include "core/scrambled_strings.hpp"
#include "device/wmi/wmi_query.hpp"

#include <utility>
#include <vector>

namespace qv::device::v5 {

WmiProvider::WmiProvider(std::string name, std::string wmi_class)
    : WmiProvider(std::move(name), std::move(wmi_class), std::string()) {}

WmiProvider::WmiProvider(std::string name, std::string wmi_class, std::string condition)
    : name_(std::move(name)), wmi_class_(std::move(wmi_class)), condition_(std::move(condition)) {}

void WmiProvider::add_mapping(const std::string& output_key, const std::string& wmi_property) {
    // The map is keyed by class property, so emplace ignores a second mapping of the same
    // property.
    property_map_.emplace(wmi_property, output_key);
}

std::string WmiProvider::name() const {
    return name_;
}

void WmiProvider::collect_properties(PropertyBuilder& builder) {
    collect_instances(builder);
}

std::size_t WmiProvider::collect_instances(PropertyBuilder& builder) {
    // The property list follows the map's key order, so the query asks for the properties sorted
    // by name.
    std::vector<std::string> properties;
    properties.reserve(property_map_.size());
    for (const auto& mapping : property_map_) {
        properties.push_back(mapping.first);
    }
    const WmiResultSet rows =
        WmiQuery().get_properties_v5(properties, "root\\cimv2", wmi_class_, condition_);
    std::size_t added = 0;
    for (const WmiResultRow& row : rows) {
        // An instance without a single value leaves an empty item, which the
        // collector drops.
        builder.begin_item();
        for (const auto& [property, value] : row) {
            const auto mapping = property_map_.find(property);
            // Only string values are reported; a value of another type, or a property missing from
            // the map, adds nothing and is not counted.
            const auto* text = dynamic_cast<const WmiResultValueString*>(value.get());
            if (mapping != property_map_.end() && text != nullptr) {
                builder.add_property(mapping->second, text->value());
                ++added;
            }
        }
    }
    return added;
}

Win32BaseboardProvider::Win32BaseboardProvider(std::string name, std::string wmi_class)
    : WmiProvider(std::move(name), std::move(wmi_class)) {}

void Win32BaseboardProvider::collect_properties(PropertyBuilder& builder) {
    // A non-zero count means real data came back, so the placeholder is skipped; a count of zero
    // covers both no instances and instances with no string value.
    if (collect_instances(builder) != 0) {
        return;
    }
    builder.begin_item();
    builder.add_property(scrambled_string(ScrambledString::wmi_output_o1),
                         scrambled_string(ScrambledString::wmi_property_w1));
    builder.add_property("name", "Name");
    builder.add_property(scrambled_string(ScrambledString::wmi_output_o2),
                         scrambled_string(ScrambledString::wmi_property_w2));
}

}  // namespace qv::device::v5
