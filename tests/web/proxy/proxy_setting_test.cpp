/*
 * Checks that among type values -1 to 5 only 1, 2 and 3 count as enabled, and that
 * make_http_proxy_setting gives an Http setting keeping the address with empty credentials.
 */
#include "web/proxy/proxy_setting.hpp"

#include <gtest/gtest.h>

namespace qv::web {
namespace {

TEST(ProxySettingTest, OnlyProxyTypesAreEnabled) {
    const std::pair<int, bool> cases[] = {{-1, false}, {0, false}, {1, true}, {2, true},
                                          {3, true},   {4, false}, {5, false}};
    for (const auto& [type, enabled] : cases) {
        // Integers outside the enumerators are cast in too, and count as disabled.
        const ProxySetting setting(static_cast<ProxySetting::Type>(type), Uri("//p:1"), "u", "w");
        EXPECT_EQ(enabled, setting.is_enabled()) << type;
    }
    const ProxySetting http = make_http_proxy_setting(Uri("//proxy:3128"));
    EXPECT_EQ(ProxySetting::Http, http.type());
    EXPECT_EQ("proxy", http.address().host());
    EXPECT_TRUE(http.username().empty() && http.password().empty());
}

}  // namespace
}  // namespace qv::web
