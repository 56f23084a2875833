/*
 * Tests the host service from outside through RunningHost: exact replies of the status API on the
 * plain and TLS servers, API paths it declines, settings pages that need the token of the current
 * run, state carried across restarts, and the busy and idle signals. Each fixture test starts one
 * host in a fresh environment. The restart tests start two hosts, one after the other, in a single
 * environment, so what the first run left in the database or token is visible to the second.
 */
#include "host/host_service.hpp"

#include "database/data_store_values.hpp"
#include "host/running_host.hpp"
#include "ui/embedded_resources.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

namespace tevrin::host {
namespace {

using test::HttpAnswer;
using test::RunningHost;

// The whole HTTP/1.0 reply the host gives for a successful call, headers in fixed order; for
// {"statusCode":200} the Content-Length is 18.
std::string expected_reply(const std::string& content_type, const std::string& body) {
    return "HTTP/1.0 200 OK\r\n"
           "Pragma: no-cache\r\n"
           "Cache-Control: no-cache\r\n"
           "Content-Length: " +
           std::to_string(body.size()) +
           "\r\n"
           "Content-Type: " +
           content_type +
           "\r\n"
           "Access-Control-Allow-Headers: *\r\n"
           "Access-Control-Allow-Methods: *\r\n"
           "Access-Control-Allow-Origin: *\r\n"
           "\r\n" +
           body;
}

// Copies the embedded bytes into a string so bodies can be compared byte for byte.
std::string resource_text(const settings::resources::EmbeddedResource& resource) {
    return {reinterpret_cast<const char*>(resource.data), static_cast<std::size_t>(resource.size)};
}

// environment_ is declared first, so it is set up before the host starts and torn down only after
// the host is gone.
class HostServiceTest : public ::testing::Test {
protected:
    test::HostEnvironment environment_;
    RunningHost running_;
};

TEST_F(HostServiceTest, StatusAnswersExactlyOnBothServersInJsonAndJsonp) {
    // In the last case the callback holds characters that are not part of a name, so the reply
    // leaves out the name and starts with the bare parenthesis.
    const std::pair<const char*, std::string> cases[] = {
        {"/api/1/status.json", expected_reply("application/json", R"({"statusCode":200})")},
        {"/api/2/status.json", expected_reply("application/json", R"({"statusCode":200})")},
        {"/api/2/status.jsonp?callback=onStatus",
         expected_reply("text/javascript", R"(onStatus( {"statusCode":200} );)")},
        {"/api/1/status.jsonp?callback=alert(1)//",
         expected_reply("text/javascript", R"(( {"statusCode":200} );)")},
    };
    for (const auto& [target, reply] : cases) {
        EXPECT_EQ(running_.get(target).raw, reply) << target;
        // curl shows the head with the line ends it received.
        EXPECT_EQ(running_.get_tls(target).raw, reply) << target;
    }
}

TEST_F(HostServiceTest, DeclinedApiPathsGetNoApiReply) {
    const std::string token = running_.token();
    for (const char* target : {"/api/2/status.JSON", "/api/2/Status.json", "/api/2/status.xml",
                               "/api/1/associate.json", "/api/2/sub/status.json"}) {
        // Without the token the settings handlers refuse: no reply at all.
        EXPECT_EQ(running_.get(target).raw, "") << target;
        // With it they serve no such page: the bare reply, no content.
        const HttpAnswer answer = running_.get(std::string(target) + "?t=" + token);
        // 17 is the length of "HTTP/1.0 200 OK\r\n", the status line with its line end.
        EXPECT_EQ(answer.raw.substr(0, 17), "HTTP/1.0 200 OK\r\n") << target;
        EXPECT_NE(answer.head().find("Content-Length: 0\r\n"), std::string::npos) << target;
        EXPECT_EQ(answer.body(), "") << target;
    }
}

TEST_F(HostServiceTest, SettingsPagesNeedTheTokenOfThisRun) {
    const std::string token = running_.token();
    const std::string logo = resource_text(settings::resources::kLogo);
    const std::string bubble = resource_text(settings::resources::kSpeechBubble);
    const std::string icon = resource_text(settings::resources::kFavicon);
    struct Case {
        std::string target;
        std::string content_type;  // empty: no reply at all
        std::string body;          // "page": the settings page
    };
    // Without the token only the favicon is served. Content types are matched to lowercase
    // extensions only, so "LOGO.PNG" gets text/plain. The token may also come as a query value. A
    // bare "/token" or an unknown page under it gets a reply with an empty body.
    const Case cases[] = {
        {"/favicon.ico", "image/x-icon", icon},
        {"/any/where/FAVICON.ICO", "text/plain", icon},  // the type follows the extension
        {"/logo.png", "", ""},
        {"/settings.html", "", ""},
        {"/" + token + "/logo.png", "image/png", logo},
        {"/" + token + "/LOGO.PNG", "text/plain", logo},
        {"/" + token + "/speech_bubble.png", "image/png", bubble},
        {"/" + token + "/", "text/html", "page"},
        {"/" + token + "/Settings.HTML", "text/plain", "page"},
        {"/settings.html?x=" + token, "text/html", "page"},
        {"/" + token, "text/plain", ""},
        {"/" + token + "/other.html", "text/html", ""},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = running_.get(c.target);
        // An empty type means the connection closes with nothing written.
        if (c.content_type.empty()) {
            EXPECT_EQ(answer.raw, "") << c.target;
            continue;
        }
        EXPECT_NE(answer.head().find("Content-Type: " + c.content_type + "\r\n"), std::string::npos)
            << c.target << "\n"
            << answer.head();
        if (c.body == "page") {
            EXPECT_NE(answer.body().find("<form method=\"POST\" action=\"settings.html\">"),
                      std::string::npos)
                << c.target;
        } else {
            EXPECT_EQ(answer.body(), c.body) << c.target;
        }
    }
}

// The first host is destroyed at the end of the block, so the second starts in the same data
// folder and must issue a new token.
TEST(HostServiceRestartTest, TokenOfAnEarlierRunIsRefused) {
    test::HostEnvironment environment;
    std::string old_token;
    {
        RunningHost first;
        old_token = first.token();
        EXPECT_NE(first.get("/" + old_token + "/").body(), "");
    }
    RunningHost second;
    EXPECT_NE(second.token(), old_token);
    EXPECT_EQ(second.get("/" + old_token + "/").raw, "");
    EXPECT_NE(second.get("/" + second.token() + "/").body(), "");
}

// The first run stores false, yet the second reads true, so starting the host sets the value
// again. Each access holds the database lock.
TEST(HostServiceRestartTest, EveryStartEnablesProximity) {
    test::HostEnvironment environment;
    {
        RunningHost first;
        const auto lock = first.host().lock_database();
        qv::database::StoreBoolValue(first.host().database(), "enable_proximity", false);
    }
    RunningHost second;
    const auto lock = second.host().lock_database();
    EXPECT_EQ(qv::database::GetBoolValue(second.host().database(), "enable_proximity"),
              std::optional<bool>(true));
}

// A version 1 call fires neither signal; each version 2 call, whether on the plain or the TLS
// server, fires each signal once, giving 2 and 2.
TEST_F(HostServiceTest, BusyAndIdleFollowTheSecondApiOnly) {
    std::atomic<int> busy = 0;
    std::atomic<int> idle = 0;
    const auto busy_connection = running_.host().connect_busy([&] { ++busy; });
    const auto idle_connection = running_.host().connect_idle([&] { ++idle; });
    running_.get("/api/1/status.json");
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(idle, 0);
    running_.get("/api/2/status.json");
    running_.get_tls("/api/2/status.jsonp");
    EXPECT_EQ(busy, 2);
    EXPECT_EQ(idle, 2);
}

TEST_F(HostServiceTest, SettingsPageUrlNamesThePlainServerAndTheToken) {
    EXPECT_EQ(running_.host().settings_page_url(),
              "http://localhost:" + std::to_string(running_.host().plain_port()) + "/" +
                  running_.token() + "/");
}

}  // namespace
}  // namespace tevrin::host
