#pragma once
// Runs one property provider on its own and returns the items it wrote, before
// the collector would drop the empty ones.

#include "device/property_builder_api5.hpp"
#include "device/property_item.hpp"
#include "device/property_provider.hpp"

#include <string>
#include <vector>

namespace qv::client_api::test {

inline std::vector<qv::device::v5::PropertyItem> run_provider(
    qv::device::v5::PropertyProvider& provider,
    const std::string& server_uri = "https://auth.example.test/api/5") {
    std::vector<qv::device::v5::PropertyItem> items;
    qv::device::v5::PropertyBuilderApi5 builder(server_uri, provider.name(), items);
    provider.get_properties(builder, {});
    return items;
}

}  // namespace qv::client_api::test
