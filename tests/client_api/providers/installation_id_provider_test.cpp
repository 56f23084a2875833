#include "client_api/providers/installation_id_provider.hpp"

#include "client_api/providers/run_provider.hpp"

#include <gtest/gtest.h>

namespace qv::client_api {
namespace {

TEST(InstallationIdProviderTest, ReportsTheIdAsCanonicalText) {
    const boost::uuids::uuid id = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                   0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
    InstallationIdProvider provider(id);

    const auto items = test::run_provider(provider);

    EXPECT_EQ(provider.name(), "tevrin_i");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "tevrin_i");
    EXPECT_TRUE(items[0].children.empty());
    ASSERT_EQ(items[0].properties.size(), 1u);
    EXPECT_EQ(items[0].properties[0],
              qv::device::v5::Property("uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
}

}  // namespace
}  // namespace qv::client_api
