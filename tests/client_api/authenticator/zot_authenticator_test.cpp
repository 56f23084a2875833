/*
 * Drives the authenticator against the simulated service through the ServiceExchangeTest fixture.
 * Each test plans the service's replies with simulator_.plan, runs exchange(), then checks the
 * outcome, the database rows stored for the server's host, and the requests the service logged. A
 * planned JSON list holds one entry per request, and an empty object answers with the simulator's
 * defaults. The last test reads an application status straight from a TLV payload, with no service
 * involved.
 */
#include "client_api/authenticator/zot_authenticator.hpp"

#include "client_api/channel/tlv.hpp"
#include "client_api/providers/server_properties_provider.hpp"
#include "client_api/service_exchange.hpp"
#include "core/encoding.hpp"
#include "core/scrambled_strings.hpp"
#include "database/data_store_values.hpp"
#include "database/server_table.hpp"

#include <gtest/gtest.h>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <optional>
#include <sstream>

namespace qv::client_api {
namespace {

using test::LoggedRequest;
using test::Outcome;

class ZotAuthenticatorTest : public test::ServiceExchangeTest {
protected:
    // Rows for this server are keyed by its host, which stored() passes along with the key; an
    // empty optional means no such row exists.
    std::string host() const { return server_.host(); }
    std::optional<std::string> stored(const std::string& key) {
        return database::server_get_string(context_.database(), host(), key);
    }
};

constexpr const char* kDeviceId = "5f0c1e9a-3b2d-4c8e-9a71-0d2f6b4e8c13";

TEST_F(ZotAuthenticatorTest, SideItemsAreKeptEvenWhenTheStatusRefuses) {
    // The PKI item carries the base64 of the text inside brackets, and the handler is then
    // expected to hold the decoded bytes.
    const std::string pki = "[" + base64_encode(std::string("pki bytes")) + "]";
    // The first entry answers the handshake. The second answers the data request with status 2,
    // which ends as not_authenticated while its items are still saved.
    simulator_.plan(R"([{}, {"status": 2, "items": {"SETP": "{\"a\": \"x\", \"n\": 1}",
        "DEID": ")" +
                    std::string(kDeviceId) + R"(", "PERS": "kept value", "PKI": ")" + pki +
                    R"(", "CSR": "CN=agent"}}])");
    EXPECT_EQ(exchange().outcome, Outcome::not_authenticated);

    // SETP carries a JSON object inside a string, so it loads as two members: one string and one
    // 64-bit integer.
    const json::JsonMembers properties = load_server_properties(context_.database(), host());
    EXPECT_EQ(properties, (json::JsonMembers{{"a", json::JsonValue("x")},
                                             {"n", json::JsonValue(std::int64_t{1})}}));
    EXPECT_EQ(stored("device_id"), std::string(kDeviceId));
    EXPECT_EQ(stored(scrambled_string(ScrambledString::persistent_provider)),
              std::string("kept value"));
    ASSERT_TRUE(context_.pki_handler().pki_bytes());
    EXPECT_EQ(*context_.pki_handler().pki_bytes(), "pki bytes");

    // The next exchange starts a channel under the new device id and answers the
    // challenge with what the service asked to keep and with a new PKI key.
    EXPECT_EQ(exchange().outcome, Outcome::done);
    const std::vector<LoggedRequest> requests = log();
    // Four requests: the handshake and data request of the refused exchange, then a new handshake
    // and its data request.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].kind, "handshake");
    EXPECT_EQ(requests[2].device_id, kDeviceId);
    ASSERT_NE(requests[3].item("CHAL"), nullptr);
    // The CHAL answer is searched as plain text for the persistent value, the quoted property
    // value and a certificate request.
    const std::string& fingerprint = *requests[3].item("CHAL");
    EXPECT_NE(fingerprint.find("kept value"), std::string::npos);
    EXPECT_NE(fingerprint.find("\"x\""), std::string::npos);
    EXPECT_NE(fingerprint.find("CERTIFICATE REQUEST"), std::string::npos);
    EXPECT_TRUE(database::GetValue(context_.database(),
                                   scrambled_string(ScrambledString::pki_modulus_path)));
}

// In each case, protocol_version goes into the handshake reply and device_id into the DEID item;
// stored says whether a device_id row should follow.
struct DeviceIdCase {
    const char* name;
    int protocol_version;
    const char* device_id;
    bool stored;
};

// Prints only the name, so gtest reports a failing case by that name.
void PrintTo(const DeviceIdCase& c, std::ostream* out) {
    *out << c.name;
}

class ZotAuthenticatorDeviceIdTest : public ZotAuthenticatorTest,
                                     public ::testing::WithParamInterface<DeviceIdCase> {};

TEST_P(ZotAuthenticatorDeviceIdTest, OnlyAValidDeviceIdIsStored) {
    const DeviceIdCase& c = GetParam();
    simulator_.plan("[{\"protocol_version\": " + std::to_string(c.protocol_version) +
                    "}, {\"items\": {\"SETP\": \"{\\\"a\\\": \\\"1\\\"}\", \"DEID\": \"" +
                    c.device_id + "\"}}]");
    ASSERT_EQ(exchange().outcome, Outcome::done);
    EXPECT_EQ(stored("device_id").has_value(), c.stored);
    // Server properties are kept by every protocol version.
    EXPECT_EQ(load_server_properties(context_.database(), host()).size(), 1u);

    // Whatever was sent, later exchanges with the server still work.
    simulator_.plan(R"([{"http_status": 440}])");
    EXPECT_EQ(exchange().outcome, Outcome::done);
    const std::vector<LoggedRequest> requests = log();
    // The 440 ends the session, which gives five requests: the two of the first exchange, the
    // refused data request, a new handshake at index 3, and that handshake's data request.
    ASSERT_EQ(requests.size(), 5u);
    // That new handshake names the stored device id, or the installation id when nothing was
    // stored.
    EXPECT_EQ(requests[3].device_id, c.stored
                                         ? std::string(c.device_id)
                                         : boost::uuids::to_string(context_.installation_id()));
}

// TruncatedUuid lacks the last hex digit of kDeviceId, and the version 1 case gets the valid id
// yet stores nothing.
INSTANTIATE_TEST_SUITE_P(Items, ZotAuthenticatorDeviceIdTest,
                         ::testing::Values(DeviceIdCase{"Valid", 5, kDeviceId, true},
                                           DeviceIdCase{"NotAUuid", 5, "not-a-device-id", false},
                                           DeviceIdCase{"TruncatedUuid", 5,
                                                        "5f0c1e9a-3b2d-4c8e-9a71-0d2f6b4e8c1",
                                                        false},
                                           DeviceIdCase{"ProtocolVersion1KeepsOnlyServerProperties",
                                                        1, kDeviceId, false}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(ZotAuthenticatorTest, ChallengeInADataReplyIsAnsweredWithTheNextRequest) {
    // The entries answer the handshake, then a data request whose reply carries status 1 and a
    // challenge, then the follow-up request that gets the body "after".
    simulator_.plan(R"([{}, {"status": 1, "challenge": true}, {"data": "after"}])");
    const Result result = exchange();
    EXPECT_EQ(result.outcome, Outcome::done);
    EXPECT_EQ(result.body, "after");
    const std::vector<LoggedRequest> requests = log();
    ASSERT_EQ(requests.size(), 3u);
    // Both data requests carry the message; each answers the challenge before it.
    for (std::size_t i : {1u, 2u}) {
        EXPECT_NE(requests[i].item("CHAL"), nullptr);
        EXPECT_NE(requests[i].item("DATA"), nullptr);
        // Counters step by two per data request: index 1 uses 8 and index 2 uses 10.
        EXPECT_EQ(requests[i].counter, static_cast<std::int64_t>(6 + 2 * i));
    }
}

// Moves a clock while the fingerprint is collected, that is, after the request
// being written found its channel open and before its reply is read.
class ClockAdvancer : public device::v5::PropertyProvider {
public:
    ClockAdvancer(std::int64_t* now, std::int64_t seconds) : now_(now), seconds_(seconds) {}
    std::string name() const override { return "advance"; }

protected:
    // Runs each time the collector gathers properties, so collecting one fingerprint moves the
    // clock by seconds_.
    void collect_properties(device::v5::PropertyBuilder&) override { *now_ += seconds_; }

private:
    // Points at the test's clock variable, which must outlive the provider.
    std::int64_t* now_;
    std::int64_t seconds_;
};

TEST_F(ZotAuthenticatorTest, ReplyIsReadAsTheAnswerToWhatWasSentThoughTheChannelExpiredMeanwhile) {
    std::int64_t now = 1'800'000'000;
    context_.set_clock([&now] { return now; });
    // 3601 seconds is one more than the planned ttl of 3600, so the channel's life runs out while
    // the first data request's fingerprint is being collected.
    context_.collector().add_provider(boost::make_shared<ClockAdvancer>(&now, 3601));
    // The challenge names "advance" as a provider to use, and that is what makes
    // collect_properties run.
    simulator_.plan(R"([{"ttl": "3600", "challenge": {"id": "c", ")" +
                    scrambled_string(ScrambledString::challenge_providers) +
                    R"(": ["advance"]}}, {"data": "late"}])");
    const Result result = exchange();
    EXPECT_EQ(result.outcome, Outcome::done);
    EXPECT_EQ(result.body, "late");

    // By now the channel has run out: the next exchange starts over.
    EXPECT_EQ(exchange().outcome, Outcome::done);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"handshake", "data", "handshake", "data"}));
}

TEST(ApplicationStatusTest, StatusItemIsRequiredAndNumeric) {
    // Wraps a status text as the only STAT item of a payload.
    auto payload = [](const std::string& stat) {
        std::ostringstream stream;
        tlv_append(stream, kTagStat, stat);
        return stream.str();
    };
    EXPECT_EQ(read_application_status(payload("status:0")), 0);
    EXPECT_EQ(read_application_status(payload("x:1;status:-1")), -1);
    // An empty payload has no STAT item, and a payload whose fields lack "status:" fails the same
    // way; a value that is not a number fails in the conversion instead.
    EXPECT_THROW(read_application_status(""), std::invalid_argument);
    EXPECT_THROW(read_application_status(payload("other:1")), std::invalid_argument);
    EXPECT_THROW(read_application_status(payload("status:zero")), boost::bad_lexical_cast);
}

}  // namespace
}  // namespace qv::client_api
