#pragma once
// Fingerprint providers that report one class of the machine's management
// data: one item per instance, holding the chosen properties under the
// fingerprint's own keys.

#include "device/property_provider.hpp"

#include <cstddef>
#include <map>
#include <string>

namespace qv::device::v5 {

class WmiProvider : public PropertyProvider {
public:
    WmiProvider(std::string name, std::string wmi_class);
    // `condition`: a query condition on the class; empty for none.
    WmiProvider(std::string name, std::string wmi_class, std::string condition);

    // Reports the class's property `wmi_property` under `output_key`. A property
    // mapped already keeps its first key.
    void add_mapping(const std::string& output_key, const std::string& wmi_property);

    std::string name() const override;

protected:
    // One item per instance, its properties in byte order of the class's
    // property names; a null property is left out. qv::WmiException when the
    // class cannot be queried.
    void collect_properties(PropertyBuilder& builder) override;

    // The same, answering how many properties it added over all instances.
    std::size_t collect_instances(PropertyBuilder& builder);

private:
    std::string name_;
    std::string wmi_class_;
    std::string condition_;
    std::map<std::string, std::string> property_map_;  // class property to output key
};

// The baseboard: when the class yields no property at all (no instance, or
// nothing readable), one item that names, under each output key, the class
// property mapped to it, so the service still sees which keys it asked for.
class Win32BaseboardProvider : public WmiProvider {
public:
    Win32BaseboardProvider(std::string name, std::string wmi_class);

protected:
    void collect_properties(PropertyBuilder& builder) override;
};

}  // namespace qv::device::v5
