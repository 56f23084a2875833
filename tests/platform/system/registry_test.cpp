#include "platform/system/registry.hpp"

#include "platform/text/unicode.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using qv::platform::RegistryRoot;
using qv::platform::RegistryValue;
using qv::test::ScopedEnvironment;
namespace registry_type = qv::platform::registry_type;

constexpr const char* kInternetSettings =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string utf16le(const std::u16string& units) {
    std::string bytes;
    for (const char16_t unit : units) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

TEST(RegistryText, EachValueKind) {
    using namespace std::string_literals;
    const auto keys = qv::platform::parse_registry_text(
        "# settings\n"
        "[HKEY_CURRENT_USER\\Software\\Example]\n"
        "Count=dword:42\n"
        "Mask = dword:0xFFFFFFFF\n"
        "Label=sz:caf\xC3\xA9 = 1\n"
        "Path=expand_sz:%HOME%\r\n"
        "Blob=hex:01,02 ff\n"
        "Odd=hex(1):61 00 62\n"
        "Empty=sz:\n");
    ASSERT_EQ(keys.count("hkey_current_user\\software\\example"), 1u);
    const auto& key = keys.at("hkey_current_user\\software\\example");
    const std::vector<std::pair<std::string, RegistryValue>> cases = {
        {"Count", {registry_type::dword, "\x2A\0\0\0"s}},
        {"mask", {registry_type::dword, "\xFF\xFF\xFF\xFF"s}},
        {"LABEL", {registry_type::sz, utf16le(u"caf\u00E9 = 1"s + u'\0')}},
        {"Path", {registry_type::expand_sz, utf16le(u"%HOME%"s + u'\0')}},
        {"Blob", {registry_type::binary, "\x01\x02\xFF"s}},
        {"Odd", {registry_type::sz, "a\0b"s}},
        {"Empty", {registry_type::sz, "\0\0"s}},
    };
    for (const auto& [name, expected] : cases) {
        const auto value = key.find(name);
        ASSERT_TRUE(value) << name;
        EXPECT_EQ(value->type, expected.type) << name;
        EXPECT_EQ(value->data, expected.data) << name;
    }
}

TEST(RegistryText, LinesThatDoNotParseAreSkipped) {
    const auto keys = qv::platform::parse_registry_text(
        "Orphan=dword:1\n"
        "[HKEY_CURRENT_USER\\K]\n"
        "NoType=42\n"
        "Words=dword:many\n"
        "TooBig=dword:4294967296\n"
        "HalfByte=hex:123\n"
        "Unknown=float:1.5\n"
        "no equals sign\n"
        "Kept=dword:1\n"
        "Kept=dword:2\n");
    ASSERT_EQ(keys.size(), 1u);
    const auto& key = keys.at("hkey_current_user\\k");
    for (const char* name : {"Orphan", "NoType", "Words", "TooBig", "HalfByte", "Unknown"}) {
        EXPECT_FALSE(key.find(name)) << name;
    }
    ASSERT_TRUE(key.find("Kept"));
    EXPECT_EQ(key.find("Kept")->data, std::string("\x02\0\0\0", 4));
}

class RegistryStore : public ::testing::Test {
protected:
    void write(const std::string& text) { std::ofstream(file) << text; }

    qv::test::ScratchDirectory scratch;
    std::string file = scratch / "registry";
    ScopedEnvironment file_variable{"TEVRIN_REGISTRY_FILE", file};
    ScopedEnvironment http_proxy{"http_proxy", std::nullopt};
    ScopedEnvironment https_proxy{"https_proxy", std::nullopt};
};

TEST_F(RegistryStore, OpensOnlyKeysThatExist) {
    write("[HKEY_LOCAL_MACHINE\\Software\\Example]\nCount=dword:7\n");
    EXPECT_TRUE(qv::platform::open_registry_key(RegistryRoot::local_machine, "software\\EXAMPLE"));
    EXPECT_FALSE(qv::platform::open_registry_key(RegistryRoot::current_user, "Software\\Example"));
    EXPECT_FALSE(qv::platform::open_registry_key(RegistryRoot::local_machine, "Software\\Other"));
}

TEST_F(RegistryStore, AMissingFileHoldsNoKeys) {
    EXPECT_FALSE(qv::platform::open_registry_key(RegistryRoot::current_user, "Software\\Example"));
}

TEST_F(RegistryStore, InternetSettingsFallBackToTheProxyEnvironment) {
    struct Case {
        const char* what;
        std::optional<std::string> file_values;
        std::optional<std::string> http;
        std::optional<std::string> https;
        std::optional<std::uint32_t> enable;
        std::optional<std::string> server;
    };
    const std::vector<Case> cases = {
        {"nothing anywhere", {}, {}, {}, {}, {}},
        {"both variables",
         {},
         "http://proxy:3128/",
         "http://user:secret@tls-proxy:8443",
         1,
         "http=proxy:3128;https=tls-proxy:8443"},
        {"one variable", {}, {}, "https://proxy:3128", 1, "https=proxy:3128"},
        {"file wins per value",
         "ProxyEnable=dword:0\n",
         "http://proxy:3128",
         {},
         0,
         "http=proxy:3128"},
        {"file only",
         "ProxyEnable=dword:1\nProxyServer=sz:10.0.0.1:80\n",
         {},
         {},
         1,
         "10.0.0.1:80"},
    };
    for (const Case& c : cases) {
        write(c.file_values
                  ? "[HKEY_CURRENT_USER\\" + std::string(kInternetSettings) + "]\n" + *c.file_values
                  : "");
        ScopedEnvironment http("http_proxy", c.http);
        ScopedEnvironment https("https_proxy", c.https);
        const auto key =
            qv::platform::open_registry_key(RegistryRoot::current_user, kInternetSettings);
        ASSERT_TRUE(key) << c.what;
        const auto enable = key->find("ProxyEnable");
        const auto server = key->find("ProxyServer");
        EXPECT_EQ(enable.has_value(), c.enable.has_value()) << c.what;
        if (enable && c.enable) {
            EXPECT_EQ(enable->type, registry_type::dword);
            EXPECT_EQ(static_cast<unsigned char>(enable->data[0]), *c.enable) << c.what;
        }
        EXPECT_EQ(server.has_value(), c.server.has_value()) << c.what;
        if (server && c.server) {
            EXPECT_EQ(server->type, registry_type::sz);
            EXPECT_EQ(server->data, utf16le(qv::platform::utf8_to_utf16(*c.server) + u'\0'))
                << c.what;
        }
    }
}

}  // namespace
