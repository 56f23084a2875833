#pragma once
// Reports the application's label (the product name) in the device fingerprint.

#include "device/property_provider.hpp"

#include <string>

namespace tevrin {

class Context;

class LabelsProvider : public qv::device::v5::PropertyProvider {
public:
    // `context` owns the provider through its collector and outlives it.
    explicit LabelsProvider(Context& context) : context_(&context) {}

    std::string name() const override;

protected:
    // One item with the property "applicationlabel".
    void collect_properties(qv::device::v5::PropertyBuilder& builder) override;

private:
    Context* context_;
};

}  // namespace tevrin
