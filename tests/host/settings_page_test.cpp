/*
 * Tests SettingsPage rendering and the form helpers without a running host: render() fills the
 * product's embedded settings template from a ProxySetting, and the form tests go from a
 * url-encoded body through parse_form_body to proxy_setting_from_form. Pages are checked as plain
 * text with contains(), so each expectation pins the exact markup of one option or input. Labels
 * follow the code page set in the environment, while the option names and values taken from the
 * setting are checked to come out HTML-escaped and unchanged by the code page.
 */
#include "host/settings_page.hpp"

#include "core/exception.hpp"

#include "support/scoped_environment.hpp"
#include "ui/embedded_resources.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tevrin::host {
namespace {

using qv::web::ProxySetting;
using qv::web::Uri;

std::string product_template() {
    // The template is the embedded resource's bytes, copied into a string from its data pointer
    // and size, so no file is read.
    const auto& resource = settings::resources::kSettingsTemplate;
    return {reinterpret_cast<const char*>(resource.data), static_cast<std::size_t>(resource.size)};
}

std::string render(const ProxySetting& setting) {
    return SettingsPage(setting).render(product_template());
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(SettingsPageTest, NothingStoredShowsDefaultSelectedAndEmptyFields) {
    const qv::test::ScopedEnvironment english("TEVRIN_CODE_PAGE", "1252");
    // The System type with an empty address and empty credentials is the setting when nothing has
    // been stored.
    const std::string page = render(ProxySetting(ProxySetting::System, Uri(), "", ""));
    // Only the stored type's option carries "selected"; the others keep a space where the
    // attribute would be, as in value="0" >.
    EXPECT_TRUE(contains(page, R"(<option value="4" selected>Default</option>)")) << page;
    EXPECT_TRUE(contains(page, R"(<option value="0" >No proxy</option>)"));
    EXPECT_TRUE(contains(page, R"(<option value="1" >HTTP</option>)"));
    EXPECT_TRUE(contains(page, R"(<option value="2" >Socks4</option>)"));
    EXPECT_TRUE(contains(page, R"(<option value="3" >Socks5</option>)"));
    for (const char* field : {"proxyHost", "proxyPort", "proxyUsername", "proxyPassword"}) {
        EXPECT_TRUE(contains(page, std::string("id=\"") + field + "\" value=\"\"")) << field;
    }
    EXPECT_TRUE(contains(page, "<h1>settings - proxy</h1>"));
    EXPECT_TRUE(contains(page, "save settings"));
    EXPECT_TRUE(contains(page, "leave this empty."));
    // No "{{" placeholder may be left unfilled anywhere in the page.
    EXPECT_FALSE(contains(page, "{{"));
}

TEST(SettingsPageTest, StoredProxyFillsTheFormAndEveryValueStaysText) {
    const std::string page =
        render(ProxySetting(ProxySetting::Socks5, Uri("//10.1.2.3:1080"), "a b\"<i>", "p\"w'<&>"));
    EXPECT_TRUE(contains(page, R"(<option value="3" selected>Socks5</option>)"));
    EXPECT_TRUE(contains(page, R"(id="proxyHost" value="10.1.2.3")"));
    EXPECT_TRUE(contains(page, R"(id="proxyPort" value="1080")"));
    EXPECT_TRUE(contains(page, R"(id="proxyUsername" value="a b&quot;&lt;i&gt;")"));
    EXPECT_TRUE(contains(page, R"(id="proxyPassword" value="p&quot;w&#39;&lt;&amp;&gt;")"));
    // The raw "<i>" never reaches the page, so the username cannot open an element.
    EXPECT_FALSE(contains(page, "<i>"));
}

TEST(SettingsPageTest, LabelsFollowTheCodePage) {
    const qv::test::ScopedEnvironment chinese("TEVRIN_CODE_PAGE", "936");
    const std::string page = render(ProxySetting(ProxySetting::System, Uri(), "", ""));
    EXPECT_TRUE(contains(page, "<h1>设置 - 代理服务器</h1>"));
    EXPECT_TRUE(contains(page, ">默认值</option>"));
    // The Chinese labels above come from the code page, while the option names stay as they are.
    EXPECT_TRUE(contains(page, ">No proxy</option>"));  // the fixed names stay
}

TEST(SettingsFormTest, FormBodiesDecodePlusAsSpace) {
    // A "+" decodes to a space but "%2B" to a literal plus, and keys are decoded too, so "x+y"
    // becomes the key "x y".
    const qv::web::QueryParameters form =
        parse_form_body("proxyUsername=a+b%2Bc&proxyPassword=%22%3C+&x+y=1");
    EXPECT_EQ(form.get("proxyUsername"), "a b+c");
    EXPECT_EQ(form.get("proxyPassword"), "\"< ");
    EXPECT_EQ(form.get("x y"), "1");
}

TEST(SettingsFormTest, FormGivesTheSettingItAsksFor) {
    struct Case {
        const char* body;
        ProxySetting expected;
    };
    // Type 4 keeps the posted address in the setting; a missing type means type 4; a missing port
    // gives an address without one; type 0 gives an empty address.
    const Case cases[] = {
        {"proxyType=1&proxyHost=10.1.2.3&proxyPort=8080&proxyUsername=&proxyPassword=",
         ProxySetting(ProxySetting::Http, Uri("//10.1.2.3:8080"), "", "")},
        {"proxyType=3&proxyHost=proxy.local&proxyUsername=u+1&proxyPassword=p%26",
         ProxySetting(ProxySetting::Socks5, Uri("//proxy.local"), "u 1", "p&")},
        {"proxyType=4&proxyHost=10.1.2.3&proxyPort=8080",
         ProxySetting(ProxySetting::System, Uri("//10.1.2.3:8080"), "", "")},
        {"proxyHost=10.1.2.3", ProxySetting(ProxySetting::System, Uri("//10.1.2.3"), "", "")},
        {"proxyType=0", ProxySetting(ProxySetting::None, Uri(), "", "")},
    };
    for (const Case& c : cases) {
        const auto setting = proxy_setting_from_form(parse_form_body(c.body));
        // ASSERT stops this case before the optional is dereferenced.
        ASSERT_TRUE(setting) << c.body;
        EXPECT_EQ(setting->type(), c.expected.type()) << c.body;
        EXPECT_EQ(setting->address().host(), c.expected.address().host()) << c.body;
        EXPECT_EQ(setting->address().port(), c.expected.address().port()) << c.body;
        EXPECT_EQ(setting->username(), c.expected.username()) << c.body;
        EXPECT_EQ(setting->password(), c.expected.password()) << c.body;
    }
    // An empty body gives no setting at all, unlike a body holding only a host, which gives the
    // default type.
    EXPECT_EQ(proxy_setting_from_form(parse_form_body("")), std::nullopt);
}

TEST(SettingsFormTest, FormsThatCannotBeStoredAreRefused) {
    // Refused: a type out of range, negative, not a number, empty, or " 1" (the "+" decodes to a
    // space); types 1 to 3 without a host; a port that is not a number; a host with a space or,
    // once decoded, angle brackets.
    for (const char* body : {
             "proxyType=7&proxyHost=10.1.2.3&proxyPort=8080",
             "proxyType=-1&proxyHost=10.1.2.3",
             "proxyType=80a&proxyHost=10.1.2.3",
             "proxyType=&proxyHost=10.1.2.3",
             "proxyType=+1&proxyHost=10.1.2.3",
             "proxyType=1",
             "proxyType=2&proxyHost=&proxyPort=1080",
             "proxyType=3&proxyPort=1080",
             "proxyType=1&proxyHost=10.1.2.3&proxyPort=80a",
             "proxyType=1&proxyHost=bad+host&proxyPort=80",
             "proxyType=1&proxyHost=%3Cscript%3E&proxyPort=80",
         }) {
        // A refused form throws ParameterException, which tells it apart from the empty optional
        // of an empty body.
        EXPECT_THROW(proxy_setting_from_form(parse_form_body(body)), qv::ParameterException)
            << body;
    }
}

TEST(SettingsFormTest, HtmlEscapeLeavesOnlyText) {
    EXPECT_EQ(html_escape(R"(<a href="x">'&'</a>)"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    // Bytes outside ASCII pass through unchanged; only the five markup characters are replaced.
    EXPECT_EQ(html_escape("设置 plain"), "设置 plain");
}

}  // namespace
}  // namespace tevrin::host
