// The update check against real download servers on loopback: which version
// it finds, what it logs, when it turns to the fallback location, and that it
// only takes answers from a server that proved its name.
#include "update/update_check.hpp"

#include "core/exception.hpp"
#include "proxy_store/proxy_setting_mapper.hpp"
#include "support/captured_log.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_database.hpp"
#include "update/download_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::update {
namespace {

using test::DownloadServer;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Each test gets a scratch database and an instance labelled MoskelDemo at version 1.14.1.
// SSL_CERT_FILE names test::kTrustedIssuer for the fixture's whole life, so servers built with a
// trusted certificate are accepted and the untrusted one is not.
class UpdateCheckTest : public testing::Test {
protected:
    UpdateCheckTest() {
        instance_.set_application_label("MoskelDemo");
        instance_.set_application_version("1.14.1");
        setting_.archive_path_pattern = "windows/%1%.%2%.%3%/MoskelDemoUpdate.zip";
        // CapturedLog is one shared instance, so lines logged by earlier tests would otherwise
        // reach check_lines.
        qv::test::CapturedLog::instance().clear();
    }

    // Both locations are set on the shared setting before each call, and the running version is
    // always "1.14.1"; each published version is compared against it.
    std::optional<Version> decide(const std::string& default_location,
                                  const std::string& fallback_location) {
        setting_.default_location = default_location;
        setting_.fallback_location = fallback_location;
        return decide_update(instance_, database_.connection(), setting_, "1.14.1");
    }

    // The lines the check logged at level 400 about versions and locations.
    static std::vector<std::string> check_lines() {
        std::vector<std::string> lines;
        for (const std::string& line : qv::test::CapturedLog::instance().lines()) {
            if (line.rfind("400 Update required", 0) == 0 ||
                line.rfind("400 No update required", 0) == 0) {
                lines.push_back(line.substr(4));
            }
        }
        return lines;
    }

    // Members are built in declaration order, so the certificate file is set before the database
    // and instance exist.
    const qv::test::ScopedEnvironment trust_{"SSL_CERT_FILE", test::kTrustedIssuer};
    qv::test::ScratchDatabase database_;
    qv::tevrin_instance instance_{"token"};
    UpdateSetting setting_;
};

TEST_F(UpdateCheckTest, ComparesThePublishedVersionWithTheRunningOne) {
    const DownloadServer server;
    const DownloadServer fallback;
    struct Case {
        const char* published;
        std::optional<Version> found;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {"1.14.1", std::nullopt, {"No update required 1.14.1.0"}},
        {"1.14.2",
         Version{1, 14, 2, 0},
         {"Update required 1.14.2.0", "Update required from default location"}},
        {"1.14.1.1",
         Version{1, 14, 1, 1},
         {"Update required 1.14.1.1", "Update required from default location"}},
        // Numbers, not texts: 9 is below 14.
        {"1.9.0", std::nullopt, {"No update required 1.9.0.0"}},
    };
    // The same two servers serve every case; the default one is republished each time and so takes
    // exactly one request per case, as checked below.
    for (const Case& c : cases) {
        qv::test::CapturedLog::instance().clear();
        server.publish_version(c.published);
        EXPECT_EQ(decide(server.location(), fallback.location()), c.found) << c.published;
        EXPECT_EQ(check_lines(), c.logged) << c.published;
    }
    // An answer from the default location, even "nothing newer", is final.
    EXPECT_THAT(fallback.requests(), IsEmpty());
    // Four cases give four requests for the control file, each under the location's /moskel
    // prefix.
    EXPECT_EQ(server.requests(),
              std::vector<std::string>(cases.size(), "/moskel/windows/update.json"));
    // The check identifies itself with the instance's user agent.
    EXPECT_EQ(server.user_agents().front(), instance_.user_agent());
}

TEST_F(UpdateCheckTest, TurnsToTheFallbackWhenTheDefaultAttemptFails) {
    const DownloadServer fallback;
    fallback.publish_version("1.14.2");
    struct Case {
        const char* what;
        std::unique_ptr<DownloadServer> server;
        std::string control_file;
    };
    std::vector<Case> cases;
    // Without a server the location stays test::closed_location().
    cases.push_back({"nothing listens", nullptr, ""});
    // The body would read as a newer version if the status were not looked at.
    cases.push_back({"answers 503",
                     std::make_unique<DownloadServer>(DownloadServer::Certificate::trusted, 503),
                     ""});
    // This server publishes 9.9.9. Had its answer been taken, the result would be 9.9.9, not
    // 1.14.2. It is cases[2], which is checked at the end.
    cases.push_back({"certificate from an unknown issuer",
                     std::make_unique<DownloadServer>(DownloadServer::Certificate::untrusted),
                     "{\"version\":\"9.9.9\"}"});
    cases.push_back({"no version", std::make_unique<DownloadServer>(), "{\"other\":\"1.14.2\"}"});
    cases.push_back({"null version", std::make_unique<DownloadServer>(), "{\"version\":null}"});
    // Two numbers are refused outright, while three, as in "1.14.2", are padded to four.
    cases.push_back({"two numbers", std::make_unique<DownloadServer>(), "{\"version\":\"1.15\"}"});
    cases.push_back(
        {"five numbers", std::make_unique<DownloadServer>(), "{\"version\":\"1.14.2.0.1\"}"});
    cases.push_back({"not JSON", std::make_unique<DownloadServer>(), "<html>moved</html>"});
    for (Case& c : cases) {
        qv::test::CapturedLog::instance().clear();
        std::string location = test::closed_location();
        if (c.server) {
            c.server->publish_control_file(c.control_file);
            location = c.server->location();
        }
        EXPECT_EQ(decide(location, fallback.location()), (Version{1, 14, 2, 0})) << c.what;
        EXPECT_EQ(check_lines(),
                  (std::vector<std::string>{"Update required 1.14.2.0",
                                            "Update required from fallback location"}))
            << c.what;
    }
    // The client gave up on the untrusted server before sending anything.
    EXPECT_THAT(cases[2].server->requests(), IsEmpty());
}

// The default location is closed and the fallback answers "{}" with no version. The ParseException
// comes from that second attempt, no version line is logged, and the default's failure still shows
// in the log.
TEST_F(UpdateCheckTest, BothAttemptsFailing) {
    const DownloadServer broken;
    broken.publish_control_file("{}");
    EXPECT_THROW(decide(test::closed_location(), broken.location()), qv::ParseException);
    EXPECT_THAT(check_lines(), IsEmpty());
    EXPECT_THAT(qv::test::CapturedLog::instance().lines(),
                testing::Contains(HasSubstr("Update check failed at the default location")));
}

// The running version "1.14.x" does not read, so the check throws before it asks either server.
TEST_F(UpdateCheckTest, ARunningVersionThatDoesNotReadAsksNoLocation) {
    const DownloadServer server;
    const DownloadServer fallback;
    server.publish_version("1.14.2");
    fallback.publish_version("1.14.2");
    setting_.default_location = server.location();
    setting_.fallback_location = fallback.location();
    EXPECT_THROW(decide_update(instance_, database_.connection(), setting_, "1.14.x"),
                 qv::ParseException);
    EXPECT_THAT(server.requests(), IsEmpty());
    EXPECT_THAT(fallback.requests(), IsEmpty());
}

// Skipped where tinyproxy is missing. The proxy is stored through the scratch database, which
// decide_update is handed.
TEST_F(UpdateCheckTest, GoesThroughTheStoredProxy) {
    if (!qv::web::test::find_program("tinyproxy")) {
        GTEST_SKIP() << "tinyproxy is not installed";
    }
    const DownloadServer server;
    server.publish_version("1.14.2");
    qv::test::ScratchDirectory folder;
    const auto proxy = qv::web::test::start_tinyproxy(folder, server.port());
    qv::web::ProxyDataStoreMapper(database_.connection())
        .SetProxySetting(qv::web::make_http_proxy_setting(qv::web::Uri("//" + proxy->address())));

    // The fallback is closed, so this result can only come from the default server reached through
    // the proxy. The proxy's CONNECT line shows it tunnelled to the server's port.
    EXPECT_EQ(decide(server.location(), test::closed_location()), (Version{1, 14, 2, 0}));
    EXPECT_THAT(proxy->output(), HasSubstr("CONNECT localhost:" + std::to_string(server.port())));
}

}  // namespace
}  // namespace qv::update
