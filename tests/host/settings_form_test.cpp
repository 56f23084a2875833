/*
 * Drives the settings page end to end through a live host: each test posts or gets over the plain
 * server with the instance token as the first path segment, then reads the answer's HTML and the
 * proxy setting the host's database holds. The fixture declares HostEnvironment before
 * RunningHost, so the scratch data folder and empty proxy configuration exist before the host
 * starts and are destroyed only after it has stopped. stored() takes the same database lock the
 * form handler waits on, so a check never reads while a post is being stored. The tests cover
 * accepted forms, refused forms, which paths may store, and waiting for the lock.
 */
#include "host/running_host.hpp"
#include "proxy_store/proxy_setting_mapper.hpp"
#include "support/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace tevrin::host {
namespace {

using qv::web::ProxySetting;

// The <input> element of `field` in `page`.
std::string input_of(const std::string& page, const std::string& field) {
    // Returns an empty string when the page has no element with this id, so a later find on it
    // simply fails.
    const std::size_t id = page.find("id=\"" + field + "\"");
    if (id == std::string::npos) {
        return {};
    }
    // Searching back to "<input" and forward to "/>" takes the whole element, so an attribute such
    // as aria-invalid is found on either side of the id; the +2 keeps the closing "/>".
    const std::size_t begin = page.rfind("<input", id);
    return page.substr(begin, page.find("/>", id) + 2 - begin);
}

class SettingsFormTest : public ::testing::Test {
protected:
    ProxySetting stored() {
        // The lock is held until the mapper has read the setting, so the host cannot store a form
        // halfway through this read.
        const auto lock = running_.host().lock_database();
        return qv::web::ProxyDataStoreMapper(running_.host().database()).GetProxySetting();
    }
    // The token comes first in the path; a post to "/settings.html" without it gets no answer at
    // all.
    std::string page_url() { return "/" + running_.token() + "/settings.html"; }

    test::HostEnvironment environment_;
    test::RunningHost running_;
};

TEST_F(SettingsFormTest, SavedFormIsStoredAndShownInThePageThatAnswersIt) {
    // The form is url-encoded: "a+b" decodes to "a b" and "p%22%3C%26+x" to p"<& x, which the page
    // must show escaped and the database must keep unescaped.
    const test::HttpAnswer answer =
        running_.post(page_url(),
                      "proxyType=1&proxyHost=10.1.2.3&proxyPort=8080&proxyUsername=a+b"
                      "&proxyPassword=p%22%3C%26+x");
    // The answer to the post is itself the settings page, not a redirect.
    EXPECT_NE(answer.head().find("Content-Type: text/html\r\n"), std::string::npos);
    const std::string page = answer.body();
    EXPECT_NE(page.find(R"(<option value="1" selected>HTTP</option>)"), std::string::npos) << page;
    EXPECT_NE(page.find(R"(id="proxyHost" value="10.1.2.3")"), std::string::npos);
    EXPECT_NE(page.find(R"(id="proxyPort" value="8080")"), std::string::npos);
    EXPECT_NE(page.find(R"(id="proxyUsername" value="a b")"), std::string::npos);
    EXPECT_NE(page.find(R"(id="proxyPassword" value="p&quot;&lt;&amp; x")"), std::string::npos);

    const ProxySetting setting = stored();
    EXPECT_EQ(setting.type(), ProxySetting::Http);
    EXPECT_EQ(setting.address().text(), "//10.1.2.3:8080");
    EXPECT_EQ(setting.username(), "a b");
    EXPECT_EQ(setting.password(), "p\"<& x");
}

// A form that cannot be stored keeps the setting in force; the page that answers
// it says that nothing was saved and why, marks the field at fault and gives
// back what was typed, so that the person can mend it.
TEST_F(SettingsFormTest, RefusedFormKeepsTheSettingAndThePageSaysWhy) {
    // The refusal texts below are the ones given under this code page.
    const qv::test::ScopedEnvironment english("TEVRIN_CODE_PAGE", "1252");
    running_.post(page_url(), "proxyType=3&proxyHost=10.9.9.9&proxyPort=1080");
    const char* const type = "Not saved: choose a proxy type from the list.";
    // The apostrophe arrives as &#39; because the message is escaped like every other text on the
    // page.
    const char* const host = "Not saved: enter the proxy&#39;s host name or IP address.";
    const char* const port = "Not saved: the port must be a number from 1 to 65535.";
    const struct {
        const char* form;
        const char* said;
        const char* marked;  // the field marked, or null
        const char* shown;   // the field as shown again
    } cases[] = {
        {"proxyType=7&proxyHost=10.1.2.3&proxyPort=8080", type, nullptr,
         R"(id="proxyHost" value="10.1.2.3")"},
        {"proxyType=-1&proxyHost=10.1.2.3", type, nullptr, R"(id="proxyHost" value="10.1.2.3")"},
        {"proxyType=80a", type, nullptr, R"(id="proxyHost" value="")"},
        {"proxyType=1&proxyHost=&proxyPort=", host, "proxyHost", R"(id="proxyPort" value="")"},
        {"proxyType=2", host, "proxyHost", R"(id="proxyHost" value="")"},
        {"proxyType=1&proxyHost=bad+host&proxyPort=80", host, "proxyHost",
         R"(id="proxyHost" value="bad host")"},
        {"proxyType=1&proxyHost=10.1.2.3&proxyPort=80a&proxyUsername=u", port, "proxyPort",
         R"(id="proxyPort" value="80a")"},
        {"proxyType=1&proxyHost=10.1.2.3&proxyPort=99999", port, "proxyPort",
         R"(id="proxyPort" value="99999")"},
        {"proxyType=1&proxyHost=10.1.2.3&proxyPort=0", port, "proxyPort",
         R"(id="proxyPort" value="0")"},
        {"proxyType=1&proxyHost=10.1.2.3&proxyPort=%3Cb%3E", port, "proxyPort",
         R"(id="proxyPort" value="&lt;b&gt;")"},
    };
    // A refused type marks neither text field yet still shows the typed host; a field missing from
    // the form comes back empty; "%3Cb%3E" decodes to <b> and must come back escaped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        const std::string page = running_.post(page_url(), c.form).body();
        // The refusal must be one paragraph with exactly this markup and the message as its only
        // content.
        EXPECT_NE(page.find(std::string(R"(<p class="refused" id="refused" role="alert">)") +
                            c.said + "</p>"),
                  std::string::npos)
            << page;
        EXPECT_NE(page.find(c.shown), std::string::npos) << page;
        // Exactly the field named in marked carries aria-invalid="true"; the other must not, so
        // both fields are checked for every case.
        for (const char* field : {"proxyHost", "proxyPort"}) {
            const bool marked = c.marked != nullptr && std::string(c.marked) == field;
            EXPECT_EQ(input_of(page, field).find("aria-invalid=\"true\"") != std::string::npos,
                      marked)
                << input_of(page, field);
        }
        // After every refusal the setting stored before the loop is still the one in force.
        EXPECT_EQ(stored().address().text(), "//10.9.9.9:1080");
        EXPECT_EQ(stored().type(), ProxySetting::Socks5);
    }
    // The page asked for again shows what is in force, and no refusal.
    const std::string page = running_.get(page_url()).body();
    EXPECT_NE(page.find(R"(id="proxyHost" value="10.9.9.9")"), std::string::npos);
    EXPECT_EQ(page.find("id=\"refused\""), std::string::npos);
    // A plain GET marks no field, so the marks belong only to the answer of a refused post.
    for (const char* field : {"proxyHost", "proxyPort"}) {
        EXPECT_EQ(input_of(page, field).find("aria-invalid"), std::string::npos);
    }
}

TEST_F(SettingsFormTest, OnlyAPostToThePageWithTheTokenStores) {
    running_.post(page_url(), "proxyType=1&proxyHost=10.1.2.3&proxyPort=8080");
    // Missing fields mean the defaults: type 4 stores nothing but the choice.
    EXPECT_NE(running_.post("/" + running_.token() + "/", "proxyType=0").body(), "");
    EXPECT_EQ(running_.post("/settings.html", "proxyType=0").raw, "");
    // Another page name under the token gets an empty body and stores nothing.
    EXPECT_EQ(running_.post("/" + running_.token() + "/other.html", "proxyType=0").body(), "");
    EXPECT_EQ(stored().type(), ProxySetting::Http);

    // With no proxyType the form takes the default type, even though a host and port are sent.
    running_.post(page_url(), "proxyHost=10.1.2.3&proxyPort=8080");
    EXPECT_EQ(stored().type(), ProxySetting::System);
    const std::string page = running_.get(page_url()).body();
    EXPECT_NE(page.find(R"(<option value="4" selected>)"), std::string::npos);
    // The page shows an empty host for the default type although one was posted.
    EXPECT_NE(page.find(R"(id="proxyHost" value="")"), std::string::npos);
}

TEST_F(SettingsFormTest, FormWaitsWhileAnotherThreadHoldsTheDatabase) {
    std::future<test::HttpAnswer> answer;
    {
        // The test thread holds the database lock, so the post started next must block on it.
        const auto lock = running_.host().lock_database();
        answer = std::async(std::launch::async,
                            [&] { return running_.post(page_url(), "proxyType=0"); });
        // No answer within 300 ms shows the form handler is waiting for the lock rather than
        // answering without it.
        EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    }
    // The lock is released at the end of the block above; get() then waits for the post to finish.
    EXPECT_NE(answer.get().body(), "");
    // Type 0 is stored as no proxy once the lock is free.
    EXPECT_EQ(stored().type(), ProxySetting::None);
}

}  // namespace
}  // namespace tevrin::host
