#pragma once
// The builder the collector hands to each provider: items go into a vector the
// collector owns, named after the name the provider was requested under.

#include "device/property_item.hpp"
#include "device/property_provider.hpp"

#include <string>
#include <vector>

namespace qv::device::v5 {

class PropertyBuilderApi5 : public PropertyBuilder {
public:
    // `target` must outlive the builder.
    PropertyBuilderApi5(std::string server_uri, std::string provider_name,
                        std::vector<PropertyItem>& target);

    // Each of the adding operations throws std::runtime_error "Added a property
    // without an item in the <provider name> provider" when the item (or, for
    // add_sub_property, the sub-item) it would add to has not been begun.
    void begin_item() override;
    void add_property(const std::string& key, const std::string& value) override;
    void begin_sub_item(const std::string& name) override;
    void add_sub_property(const std::string& key, const std::string& value) override;

private:
    PropertyItem& last_item();
    [[noreturn]] void throw_without_item() const;

    std::string provider_name_;
    std::vector<PropertyItem>* target_;
};

}  // namespace qv::device::v5
