#include "platform/text/code_page.hpp"

#include "support/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv::platform {
namespace {

using test::ScopedEnvironment;

TEST(CodePageTest, LocaleNamesTheLanguageOfItsTerritory) {
    const std::pair<const char*, unsigned> cases[] = {
        {"zh_CN.UTF-8", 936},  {"zh_CN", 936},        {"zh_SG.GB2312", 936},
        {"zh_TW.UTF-8", 950},  {"zh_HK", 950},        {"zh_MO.UTF-8@stroke", 950},
        {"zh", 1252},          {"zh_CNX", 1252},      {"en_US.UTF-8", 1252},
        {"C", 1252},           {"POSIX", 1252},       {"", 1252},
        {"ja_JP.UTF-8", 1252}, {"zh_cn.UTF-8", 1252},
    };
    for (const auto& [locale, code_page] : cases) {
        EXPECT_EQ(code_page_of_locale(locale), code_page) << locale;
    }
}

TEST(CodePageTest, FirstLocaleVariableThatIsSetDecidesAndTheOverrideWins) {
    using Env = std::optional<std::string>;
    struct Case {
        Env forced, all, messages, lang;
        unsigned code_page;
    };
    const Case cases[] = {
        {{}, {}, {}, {}, 1252},
        {{}, {}, {}, "zh_TW.UTF-8", 950},
        {{}, {}, "zh_CN.UTF-8", "zh_TW.UTF-8", 936},
        {{}, "en_US.UTF-8", "zh_CN.UTF-8", "zh_TW.UTF-8", 1252},
        {{}, "", "", "zh_TW.UTF-8", 950},  // set but empty counts as unset
        {"936", "en_US.UTF-8", {}, {}, 936},
        {"x936", {}, {}, "zh_TW", 950},  // not a number: ignored
        {"", {}, {}, "zh_CN", 936},
    };
    for (const Case& c : cases) {
        const ScopedEnvironment forced("TEVRIN_CODE_PAGE", c.forced);
        const ScopedEnvironment all("LC_ALL", c.all);
        const ScopedEnvironment messages("LC_MESSAGES", c.messages);
        const ScopedEnvironment lang("LANG", c.lang);
        EXPECT_EQ(ansi_code_page(), c.code_page)
            << c.forced.value_or("-") << " " << c.all.value_or("-") << " "
            << c.messages.value_or("-") << " " << c.lang.value_or("-");
    }
}

}  // namespace
}  // namespace qv::platform
