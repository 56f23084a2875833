#include "core/registry_key.hpp"

#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using qv::RegistryKey;
using qv::RegistryRoot;
using qv::test::ScopedEnvironment;

constexpr const char* kKey = "Software\\Example";

class RegistryKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(file) << "[HKEY_CURRENT_USER\\Software\\Example]\n"
                               "Enabled=dword:1\n"
                               "Large=dword:0xFFFFFFFE\n"
                               "Server=sz:proxy.example:3128\n"
                               "Unicode=sz:gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\n"
                               "Expandable=expand_sz:%HOME%\n"
                               "NoNul=hex(1):61 00 62 00\n"
                               "Odd=hex(1):61 00 62\n"
                               "Broken=hex(1):78 00 3d d8 7a 00 00 00\n"
                               "Short=hex(4):01 00\n"
                               "Long=hex(4):01 00 00 00 00\n"
                               "Blob=hex:01 00 00 00\n";
        ASSERT_TRUE(key.open(RegistryRoot::current_user, kKey));
    }

    qv::test::ScratchDirectory scratch;
    std::string file = scratch / "registry";
    ScopedEnvironment file_variable{"TEVRIN_REGISTRY_FILE", file};
    RegistryKey key;
};

TEST_F(RegistryKeyTest, ReadsDoubleWordsOfThatTypeOnly) {
    struct Case {
        const char* name;
        bool ok;
        std::uint32_t value;
    };
    for (const Case& c : {Case{"Enabled", true, 1}, Case{"large", true, 0xFFFFFFFE},
                          Case{"Server", false, 0}, Case{"Short", false, 0}, Case{"Long", false, 0},
                          Case{"Blob", false, 0}, Case{"Missing", false, 0}}) {
        std::uint32_t value = 77;
        EXPECT_EQ(key.read_dword(c.name, value), c.ok) << c.name;
        EXPECT_EQ(value, c.ok ? c.value : 77u) << c.name;
    }
}

TEST_F(RegistryKeyTest, ReadsPlainStrings) {
    struct Case {
        const char* name;
        bool ok;
        std::string value;
    };
    for (const Case& c : {
             Case{"Server", true, "proxy.example:3128"},
             Case{"Unicode", true, "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"},
             Case{"NoNul", true, "ab"},        // the whole text when no NUL closes it
             Case{"Broken", true, "xz"},       // an unpaired surrogate is dropped
             Case{"Odd", false, "unchanged"},  // an odd byte count is no UTF-16 text
             Case{"Expandable", false, "unchanged"},
             Case{"Enabled", false, "unchanged"},
             Case{"Missing", false, "unchanged"},
         }) {
        std::string value = "unchanged";
        EXPECT_EQ(key.read_string(c.name, value), c.ok) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
}

TEST_F(RegistryKeyTest, ReadValueChecksTheType) {
    std::u16string buffer = u"old";
    EXPECT_TRUE(key.read_value("Expandable", qv::registry_type::expand_sz, buffer));
    EXPECT_EQ(buffer, std::u16string(u"%HOME%") + u'\0');
    buffer = u"old";
    EXPECT_FALSE(key.read_value("Expandable", qv::registry_type::sz, buffer));
    EXPECT_EQ(buffer, u"old");
}

TEST_F(RegistryKeyTest, AClosedKeyReadsNothing) {
    key.close();
    EXPECT_FALSE(key.is_open());
    std::uint32_t number = 5;
    std::string text = "kept";
    EXPECT_FALSE(key.read_dword("Enabled", number));
    EXPECT_FALSE(key.read_string("Server", text));
    EXPECT_EQ(number, 5u);
    EXPECT_EQ(text, "kept");
}

TEST_F(RegistryKeyTest, AFailedOpenLeavesTheKeyClosed) {
    EXPECT_FALSE(key.open(RegistryRoot::current_user, "Software\\Missing"));
    EXPECT_FALSE(key.is_open());
    std::uint32_t number = 0;
    EXPECT_FALSE(key.read_dword("Enabled", number));
    EXPECT_TRUE(key.open(RegistryRoot::current_user, kKey));
    EXPECT_TRUE(key.read_dword("Enabled", number));
}

}  // namespace
