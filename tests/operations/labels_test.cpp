/*
 * Tests the label lookup that picks a language from the code page forced through the
 * TEVRIN_CODE_PAGE environment variable. Each test forces a code page before each lookup, so the
 * lookups are expected to read that variable anew on every call. The tests check which language
 * each code page selects, the text each table gives, that the three tables line up key by key, how
 * format_label places its argument, and how find_label scans a raw table.
 */
#include "operations/labels.hpp"

#include "support/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tevrin {
namespace {

using qv::test::ScopedEnvironment;

class LabelsTest : public ::testing::Test {
protected:
    // std::optional::emplace destroys the ScopedEnvironment held before it builds the next one, so
    // only one override of the variable exists at a time.
    void use_code_page(const char* code_page) { forced_.emplace("TEVRIN_CODE_PAGE", code_page); }

    std::optional<ScopedEnvironment> forced_;
};

TEST_F(LabelsTest, CodePageChoosesTheLanguage) {
    // Code pages other than 936 and 950, here 1252 and 932, are both expected to select en_US.
    const std::pair<const char*, const char*> cases[] = {
        {"936", "zh_Hans"}, {"950", "zh_Hant"}, {"1252", "en_US"}, {"932", "en_US"}};
    for (const auto& [code_page, language] : cases) {
        use_code_page(code_page);
        EXPECT_EQ(current_language(), language) << code_page;
    }
}

TEST_F(LabelsTest, EachLanguageHasItsOwnTexts) {
    struct Case {
        const char* code_page;
        const char* key;
        const char* text;
    };
    // The same key is checked in all three languages, and keys from the menu, update and Bluetooth
    // window groups are checked in one language each; "port_lable" is the key as the tables spell
    // it.
    const Case cases[] = {
        {"1252", "settinghtml.title", "settings - proxy"},
        {"936", "settinghtml.title", "设置 - 代理服务器"},
        {"950", "settinghtml.title", "設定 - 代理伺服器"},
        {"1252", "settinghtml.port_lable", "port"},
        {"936", "settinghtml.port_lable", "端口"},
        {"950", "settinghtml.port_lable", "埠"},
        {"950", "menu.exit", "退出"},
        {"936", "update.newversion", "新版本是： "},
        {"1252", "window.addproximity.ok", "_OK"},
        {"936", "window.addproximity.cancel", "取消(_C)"},
        {"950", "window.addproximity.title", "藍牙"},
        {"950", "window.addproximity.address", "位址"},
    };
    for (const Case& c : cases) {
        use_code_page(c.code_page);
        EXPECT_EQ(get_label(c.key), c.text) << c.code_page << " " << c.key;
    }
}

TEST_F(LabelsTest, TablesHaveTheSameKeysInTheSameOrder) {
    // Keys are compared position by position over kLabelCount entries, so a key added to one table
    // must go in at the same index in the other two.
    for (std::size_t i = 0; i < kLabelCount; ++i) {
        EXPECT_STREQ(kLabelsZhHans[i].key, kLabelsEnUs[i].key);
        EXPECT_STREQ(kLabelsZhHant[i].key, kLabelsEnUs[i].key);
    }
}

TEST_F(LabelsTest, FormatPutsTheArgumentInPlaceOfItsPlaceholderOnly) {
    struct Case {
        const char* code_page;
        const char* key;
        const char* argument;
        std::string text;
    };
    // update.newversion drops its argument whether or not one is given, an unknown key yields
    // empty text, and keys match case-sensitively, so "Menu.Exit" finds nothing.
    const Case cases[] = {
        {"1252", "menu.showballoon", "MoskelDemo",
         "Installation complete! You can always find MoskelDemo here."},
        {"950", "menu.showballoon", "MoskelDemo", "安裝完成！您已可以瀏灠\u3000MoskelDemo\u3000。"},
        {"1252", "update.newversion", "", "The new version is "},
        {"1252", "update.newversion", "1.14.1", "The new version is "},
        {"1252", "window.addproximity", "",
         "Please select the Bluetooth device that you want to use as the proximity device."},
        {"1252", "no.such.key", "x", ""},
        {"1252", "Menu.Exit", "", ""},
    };
    for (const Case& c : cases) {
        use_code_page(c.code_page);
        EXPECT_EQ(format_label(c.key, c.argument), c.text) << c.key;
    }
    EXPECT_EQ(get_label("Menu.Exit"), "");
    EXPECT_EQ(get_label("menu.exit"), "Exit");
}

TEST_F(LabelsTest, FindStopsAtTheFirstEqualKey) {
    // The table holds "a" twice and a middle text that begins with a byte that is not valid UTF-8.
    const Label table[] = {{"a", "first"}, {"b", "\xC3(bad"}, {"a", "second"}};
    EXPECT_EQ(find_label(table, 3, "a"), "first");
    EXPECT_EQ(find_label(table, 3, "A"), "");
    // Text that is not UTF-8 loses only its broken part.
    EXPECT_EQ(find_label(table, 3, "b"), "(bad");
    // With a count of 2 only the first two entries are scanned, and an absent key yields empty
    // text.
    EXPECT_EQ(find_label(table, 2, "c"), "");
}

}  // namespace
}  // namespace tevrin
