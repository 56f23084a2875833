#include "host/running_host.hpp"
#include "proxy_store/proxy_setting_mapper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace tevrin::host {
namespace {

using qv::web::ProxySetting;

class SettingsFormTest : public ::testing::Test {
protected:
    ProxySetting stored() {
        const auto lock = running_.host().lock_database();
        return qv::web::ProxyDataStoreMapper(running_.host().database()).GetProxySetting();
    }
    std::string page_url() { return "/" + running_.token() + "/settings.html"; }

    test::HostEnvironment environment_;
    test::RunningHost running_;
};

TEST_F(SettingsFormTest, SavedFormIsStoredAndShownInThePageThatAnswersIt) {
    const test::HttpAnswer answer =
        running_.post(page_url(),
                      "proxyType=1&proxyHost=10.1.2.3&proxyPort=8080&proxyUsername=a+b"
                      "&proxyPassword=p%22%3C%26+x");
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

TEST_F(SettingsFormTest, RefusedFormKeepsTheSettingAndStillGetsThePage) {
    running_.post(page_url(), "proxyType=3&proxyHost=10.9.9.9&proxyPort=1080");
    for (const char* form : {
             "proxyType=7&proxyHost=10.1.2.3&proxyPort=8080",
             "proxyType=-1&proxyHost=10.1.2.3",
             "proxyType=80a",
             "proxyType=1&proxyHost=&proxyPort=",
             "proxyType=2",
             "proxyType=1&proxyHost=10.1.2.3&proxyPort=80a",
             "proxyType=1&proxyHost=10.1.2.3&proxyPort=99999",
         }) {
        const std::string page = running_.post(page_url(), form).body();
        EXPECT_NE(page.find(R"(<option value="3" selected>Socks5</option>)"), std::string::npos)
            << form;
        EXPECT_NE(page.find(R"(id="proxyHost" value="10.9.9.9")"), std::string::npos) << form;
        EXPECT_EQ(stored().address().text(), "//10.9.9.9:1080") << form;
    }
}

TEST_F(SettingsFormTest, OnlyAPostToThePageWithTheTokenStores) {
    running_.post(page_url(), "proxyType=1&proxyHost=10.1.2.3&proxyPort=8080");
    // Missing fields mean the defaults: type 4 stores nothing but the choice.
    EXPECT_NE(running_.post("/" + running_.token() + "/", "proxyType=0").body(), "");
    EXPECT_EQ(running_.post("/settings.html", "proxyType=0").raw, "");
    EXPECT_EQ(running_.post("/" + running_.token() + "/other.html", "proxyType=0").body(), "");
    EXPECT_EQ(stored().type(), ProxySetting::Http);

    running_.post(page_url(), "proxyHost=10.1.2.3&proxyPort=8080");
    EXPECT_EQ(stored().type(), ProxySetting::System);
    const std::string page = running_.get(page_url()).body();
    EXPECT_NE(page.find(R"(<option value="4" selected>)"), std::string::npos);
    EXPECT_NE(page.find(R"(id="proxyHost" value="")"), std::string::npos);
}

TEST_F(SettingsFormTest, FormWaitsWhileAnotherThreadHoldsTheDatabase) {
    std::future<test::HttpAnswer> answer;
    {
        const auto lock = running_.host().lock_database();
        answer = std::async(std::launch::async,
                            [&] { return running_.post(page_url(), "proxyType=0"); });
        EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    }
    EXPECT_NE(answer.get().body(), "");
    EXPECT_EQ(stored().type(), ProxySetting::None);
}

}  // namespace
}  // namespace tevrin::host
