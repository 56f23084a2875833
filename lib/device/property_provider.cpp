/*
 * Gives builders no-op defaults for sub-items, and makes get_properties ignore the request and
 * delegate to collect_properties.
 */
#include "device/property_provider.hpp"

namespace qv::device::v5 {

void PropertyBuilder::begin_sub_item(const std::string&) {}

void PropertyBuilder::add_sub_property(const std::string&, const std::string&) {}

void PropertyProvider::get_properties(PropertyBuilder& builder, const PropertyRequest&) {
    collect_properties(builder);
}

}  // namespace qv::device::v5
