/*
 * Appends each begun item to the caller's vector, naming it with the provider name given at
 * construction. Properties go to the last item, and sub-properties to the last item's last
 * sub-item; either throws when that target has not been begun yet.
 */
#include "device/property_builder_api5.hpp"

#include <boost/format.hpp>

#include <stdexcept>

namespace qv::device::v5 {

PropertyBuilderApi5::PropertyBuilderApi5(std::string server_uri, std::string provider_name,
                                         std::vector<PropertyItem>& target)
    : PropertyBuilder(std::move(server_uri)),
      provider_name_(std::move(provider_name)),
      target_(&target) {}

void PropertyBuilderApi5::begin_item() {
    // A call never reuses an earlier item, so each begin_item starts a fresh one even when the
    // previous item is still empty.
    target_->emplace_back(provider_name_);
}

void PropertyBuilderApi5::add_property(const std::string& key, const std::string& value) {
    last_item().properties.emplace_back(key, value);
}

void PropertyBuilderApi5::begin_sub_item(const std::string& name) {
    last_item().children.emplace_back(name);
}

void PropertyBuilderApi5::add_sub_property(const std::string& key, const std::string& value) {
    PropertyItem& item = last_item();
    // A sub-property needs both an item and a sub-item inside it; last_item has already checked
    // for the item.
    if (item.children.empty()) {
        throw_without_item();
    }
    item.children.back().properties.emplace_back(key, value);
}

PropertyItem& PropertyBuilderApi5::last_item() {
    if (target_->empty()) {
        throw_without_item();
    }
    return target_->back();
}

void PropertyBuilderApi5::throw_without_item() const {
    throw std::runtime_error(
        (boost::format("Added a property without an item in the %1% provider") % provider_name_)
            .str());
}

}  // namespace qv::device::v5
