// The desktop's proxy: the list of proxy servers as the settings write it, and
// the values read from the registry stand-in when a connection is built.
#include "web/proxy/proxy_system.hpp"

#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"
#include "web/client/client_connection.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace qv::web {
namespace {

// What a resolved setting should be: its type and the address text, which keeps a leading // with
// no scheme.
struct Expected {
    ProxySetting::Type type;
    std::string address;
};

// Credentials are always checked to be empty, since neither the server list nor the registry
// supplies any.
void expect_setting(const ProxySetting& setting, const Expected& expected,
                    const std::string& context) {
    EXPECT_EQ(setting.type(), expected.type) << context;
    EXPECT_EQ(setting.address().text(), expected.address) << context;
    EXPECT_EQ(setting.username(), "") << context;
    EXPECT_EQ(setting.password(), "") << context;
}

// A bare host:port serves both kinds, and keyed entries serve only their own kind, spaces around
// them ignored. Other keys are skipped; an entry without a port or with an uppercase key gives
// None. An IPv6 host keeps its brackets, and empty text gives None.
TEST(SystemProxyTest, ServerListGivesTheEntryForTheRequestKind) {
    struct Case {
        std::string text;
        Expected plain;
        Expected tls;
    };
    const Expected none{ProxySetting::None, ""};
    const std::vector<Case> cases = {
        {"proxy:8080", {ProxySetting::Http, "//proxy:8080"}, {ProxySetting::Http, "//proxy:8080"}},
        {"http=h1:1;https=h2:2", {ProxySetting::Http, "//h1:1"}, {ProxySetting::Http, "//h2:2"}},
        {" https = h2:2 ; http= h1:1 ",
         {ProxySetting::Http, "//h1:1"},
         {ProxySetting::Http, "//h2:2"}},
        {"ftp=f:21;socks=s:1080", none, none},
        {"socks=s:1080;any:3128",
         {ProxySetting::Http, "//any:3128"},
         {ProxySetting::Http, "//any:3128"}},
        {"https=h2", none, none},
        {"HTTP=h1:1", none, none},
        {"http=h1:1", {ProxySetting::Http, "//h1:1"}, none},
        {"[::1]:3128", {ProxySetting::Http, "//[::1]:3128"}, {ProxySetting::Http, "//[::1]:3128"}},
        {"", none, none},
    };
    for (const Case& c : cases) {
        // The second argument set true picks the entry for TLS requests.
        expect_setting(parse_proxy_server_list(c.text, false), c.plain, "plain: " + c.text);
        expect_setting(parse_proxy_server_list(c.text, true), c.tls, "tls: " + c.text);
    }
}

class SystemProxyRegistryTest : public testing::Test {
protected:
    // The registry holds `values` under the Internet Settings key.
    void write_registry(const std::string& values) {
        std::ofstream(registry_file_)
            << "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\"
               "Internet Settings]\n"
            << values;
    }

    qv::test::ScratchDirectory folder_;
    // Declared after folder_ so the path is built inside an existing folder, and before registry_,
    // which points the environment variable at it.
    std::string registry_file_ = folder_ / "registry";
    qv::test::ScopedEnvironment registry_{"TEVRIN_REGISTRY_FILE", registry_file_};
    // The stand-in would otherwise take the desktop's proxy variables.
    qv::test::ScopedEnvironment http_proxy_{"http_proxy", std::nullopt};
    qv::test::ScopedEnvironment https_proxy_{"https_proxy", std::nullopt};
};

// Only ProxyEnable as dword:1 together with ProxyServer as sz gives a proxy. A zero, missing or
// sz-typed flag, a missing server, or an expand_sz server each leave None.
TEST_F(SystemProxyRegistryTest, ProxyIsUsedOnlyWhenEnabled) {
    struct Case {
        std::string values;
        Expected plain;
    };
    const std::vector<Case> cases = {
        {"ProxyEnable=dword:1\nProxyServer=sz:http=127.0.0.1:3128;https=127.0.0.1:3129\n",
         {ProxySetting::Http, "//127.0.0.1:3128"}},
        {"ProxyEnable=dword:0\nProxyServer=sz:127.0.0.1:3128\n", {ProxySetting::None, ""}},
        {"ProxyServer=sz:127.0.0.1:3128\n", {ProxySetting::None, ""}},
        {"ProxyEnable=sz:1\nProxyServer=sz:127.0.0.1:3128\n", {ProxySetting::None, ""}},
        {"ProxyEnable=dword:1\n", {ProxySetting::None, ""}},
        {"ProxyEnable=dword:1\nProxyServer=expand_sz:127.0.0.1:3128\n", {ProxySetting::None, ""}},
    };
    for (const Case& c : cases) {
        // Each case rewrites the whole file, so no value carries over from the case before.
        write_registry(c.values);
        expect_setting(read_system_proxy(false), c.plain, c.values);
    }
}

// A System setting becomes the registry entry for the connection's own kind. https targets take
// the https entry and plain ones the http entry, while the fourth argument set true takes the
// https entry even for an http target.
TEST_F(SystemProxyRegistryTest, ConnectionReadsItForItsOwnRequestKind) {
    write_registry(
        "ProxyEnable=dword:1\nProxyServer=sz:http=127.0.0.1:3128;https=127.0.0.1:3129\n");
    boost::asio::io_context io;
    const ProxySetting system(ProxySetting::System, Uri(), "", "");
    expect_setting(ClientConnection(io, system, Uri("https://localhost/"), false).proxy(),
                   {ProxySetting::Http, "//127.0.0.1:3129"}, "tls");
    expect_setting(ClientConnection(io, system, Uri("http://localhost/"), false).proxy(),
                   {ProxySetting::Http, "//127.0.0.1:3128"}, "plain");
    expect_setting(ClientConnection(io, system, Uri("http://localhost/"), true).proxy(),
                   {ProxySetting::Http, "//127.0.0.1:3129"}, "forced tls");
    // A setting of its own is never replaced.
    const ProxySetting socks(ProxySetting::Socks5, Uri("//127.0.0.1:1080"), "u", "p");
    // Any other setting, credentials included, is kept unchanged.
    EXPECT_EQ(ClientConnection(io, socks, Uri("https://localhost/"), false).proxy(), socks);
}

}  // namespace
}  // namespace qv::web
