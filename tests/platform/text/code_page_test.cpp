/*
 * Checks how the default code page is worked out. A locale string maps to a number by its language
 * and territory. ansi_code_page takes the locale from the first of LC_ALL, LC_MESSAGES and LANG
 * that is set and not empty. TEVRIN_CODE_PAGE overrides them all, but it must parse as a code
 * page, or an invalid_argument naming it is thrown. Each case sets its variables through
 * ScopedEnvironment objects that live only for that loop pass.
 */
#include "platform/text/code_page.hpp"

#include "support/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace qv::platform {
namespace {

using test::ScopedEnvironment;

TEST(CodePageTest, LocaleNamesTheLanguageOfItsTerritory) {
    // The match needs exactly "zh" and a listed territory, so "zh_cn", "zh_CNX" and a bare "zh"
    // fall to 1252 as other locales do, while an encoding or "@" modifier after the territory
    // makes no difference.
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
    // The last rows show that the override is taken as it stands even when LANG would give another
    // number, for example 932 in place of the 936 that "zh_CN" yields.
    const Case cases[] = {
        {{}, {}, {}, {}, 1252},
        {{}, {}, {}, "zh_TW.UTF-8", 950},
        {{}, {}, "zh_CN.UTF-8", "zh_TW.UTF-8", 936},
        {{}, "en_US.UTF-8", "zh_CN.UTF-8", "zh_TW.UTF-8", 1252},
        {{}, "", "", "zh_TW.UTF-8", 950},  // set but empty counts as unset
        {"936", "en_US.UTF-8", {}, {}, 936},
        {"1252", {}, {}, "zh_TW", 1252},
        {"932", {}, {}, "zh_CN", 932},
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

// An override that is no code page is refused rather than passed over.
TEST(CodePageTest, AnOverrideThatIsNoCodePageIsRefusedNamingTheVariable) {
    const ScopedEnvironment lang("LANG", "zh_TW.UTF-8");
    // Text around the digits, zero, negatives, values above 65535 and values too big for an int
    // all count as no code page, while LANG alone would have given 950.
    for (const char* value : {"", "x936", "936 ", "0", "-1", "65536", "99999999999"}) {
        const ScopedEnvironment forced("TEVRIN_CODE_PAGE", value);
        try {
            ansi_code_page();
            ADD_FAILURE() << "\"" << value << "\" was taken";
        } catch (const std::invalid_argument& refused) {
            EXPECT_NE(std::string(refused.what()).find("TEVRIN_CODE_PAGE"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace qv::platform
