// The channel against the simulated service, whose half of the channel is written
// separately (in Python): a text accepted on both sides is read the same way by
// both, and each side refuses what the other did not seal.

#include "client_api/channel/zot_channel.hpp"

#include "client_api/channel/tlv.hpp"
#include "client_api/channel/zot_parameters.hpp"
#include "client_api/service_values.hpp"
#include "core/compression.hpp"
#include "core/encoding.hpp"
#include "simulator/auth_service.hpp"
#include "support/captured_log.hpp"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qv::client_api {
namespace {

using boost::property_tree::ptree;

constexpr std::int64_t kNow = 1'800'000'000;
const char kEndpoint[] = "/clientapi/5/authenticate";

boost::shared_ptr<const crypto::RsaPublicKey> service_key() {
    return boost::make_shared<const crypto::RsaPublicKey>(
        service::kServerPublicKey.data(), static_cast<int>(service::kServerPublicKey.size()));
}

std::string tlv(std::uint32_t tag, const std::string& value) {
    std::ostringstream stream;
    tlv_append(stream, tag, value);
    return stream.str();
}

std::string status_of(const std::string& payload) {
    return ZotParameters(tlv_find(payload, kTagStat)).get_value("status:");
}

using Items = std::vector<std::pair<std::string, std::string>>;

// The items of a data request's payload, as the service read them.
Items items_of(const ptree& entry) {
    Items items;
    for (const auto& item : entry.get_child("items")) {
        items.emplace_back(item.second.front().second.data(), item.second.back().second.data());
    }
    return items;
}

// The filler is larger than the cap itself, so the payload around it exceeds it.
static_assert(kMaximumInflatedSize < 33554433);

class ZotChannelExchange : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new test::AuthServiceSimulator(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    // Opens the channel with a handshake the service answers as `plan` says;
    // returns the channel's verdict on the reply.
    int handshake(const std::string& plan = "{}") {
        service_->plan("[" + plan + "]");
        channel_.set_time_base(kNow);
        const test::HttpReply reply = service_->post(kEndpoint, channel_.write_handshake());
        EXPECT_EQ(reply.status, 200);
        return channel_.read_handshake_reply(reply.body, payload_);
    }

    // Sends `payload` on the open channel; returns the channel's verdict on the
    // service's reply, which `plan` shapes.
    int exchange(const std::string& payload, const std::string& plan = "{}") {
        service_->plan("[" + plan + "]");
        channel_.set_time_base(kNow);
        const test::HttpReply reply =
            service_->post(kEndpoint, channel_.write_data_request(payload));
        EXPECT_EQ(reply.status, 200);
        return channel_.read_data_reply(reply.body, payload_);
    }

    // What the service recorded about the last request it received.
    static ptree last_request() {
        std::istringstream log(service_->log());
        ptree entries;
        boost::property_tree::read_json(log, entries);
        return entries.back().second;
    }

    static test::AuthServiceSimulator* service_;
    const boost::uuids::uuid device_id_ = boost::uuids::random_generator()();
    ZotChannel channel_{service_key(), service::kServerKeyId, device_id_};
    std::string payload_;
};

test::AuthServiceSimulator* ZotChannelExchange::service_ = nullptr;

TEST_F(ZotChannelExchange, HandshakeAndDataRoundTripThroughTheService) {
    ASSERT_EQ(handshake(), 0);
    const ptree handshake_request = last_request();
    EXPECT_EQ(handshake_request.get<std::string>("kind"), "handshake");
    EXPECT_EQ(handshake_request.get<std::string>("device_id"), boost::uuids::to_string(device_id_));
    EXPECT_EQ(handshake_request.get<std::string>("label"), "1");
    EXPECT_EQ(handshake_request.get<int>("latest_supported_version"), 5);
    EXPECT_TRUE(channel_.is_open(kNow));
    EXPECT_EQ(channel_.protocol_version(), 5);
    EXPECT_EQ(channel_.session_id(), handshake_request.get<std::string>("sid"));
    EXPECT_EQ(channel_.counter(), 7u);
    EXPECT_EQ(channel_.expiry(), kNow + 3600);
    EXPECT_EQ(status_of(payload_), "0");
    EXPECT_FALSE(tlv_find(payload_, kTagChal).empty());

    const std::string message =
        tlv(kTagChal, "{\"fingerprint\":1}") + tlv(kTagData, "{\"x\":\"y\"}");
    ASSERT_EQ(exchange(message, R"({"data": {"answer": 42}, "items": {"SETP": "{}"}})"), 0);
    const ptree data_request = last_request();
    EXPECT_EQ(data_request.get<std::string>("kind"), "data");
    EXPECT_EQ(data_request.get<int>("counter"), 8);
    EXPECT_EQ(items_of(data_request),
              (Items{{"CHAL", "{\"fingerprint\":1}"}, {"DATA", "{\"x\":\"y\"}"}}));
    EXPECT_EQ(channel_.counter(), 9u);
    EXPECT_EQ(std::string(tlv_find(payload_, kTagData)), "{\"answer\": 42}");
    EXPECT_EQ(std::string(tlv_find(payload_, kTagSetp)), "{}");

    // The channel carries on: the next pair of counter values, the same session.
    ASSERT_EQ(exchange(tlv(kTagData, "{}"), R"({"status": 3})"), 0);
    EXPECT_EQ(last_request().get<int>("counter"), 10);
    EXPECT_EQ(channel_.counter(), 11u);
    EXPECT_EQ(status_of(payload_), "3");
}

struct VersionCase {
    int version;
    bool compressed;                     // payloads are gzip from version 3 on, both ways
    std::optional<std::int64_t> expiry;  // replies before version 4 set no limit
    friend void PrintTo(const VersionCase& v, std::ostream* out) {
        *out << "version " << v.version;
    }
};

class ZotChannelVersions : public ZotChannelExchange,
                           public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ZotChannelVersions, CompressionAndLifetimeFollowTheChosenVersion) {
    const VersionCase& version = GetParam();
    ASSERT_EQ(handshake(R"({"protocol_version": )" + std::to_string(version.version) + "}"), 0);
    EXPECT_EQ(channel_.protocol_version(), version.version);
    EXPECT_EQ(channel_.expiry(), version.expiry);
    ASSERT_EQ(exchange(tlv(kTagData, "{}"), R"({"data": "ok"})"), 0);
    EXPECT_EQ(last_request().get<bool>("compressed"), version.compressed);
    EXPECT_EQ(std::string(tlv_find(payload_, kTagData)), "ok");
    EXPECT_EQ(channel_.is_open(kNow + 100'000), !version.expiry);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, ZotChannelVersions,
    ::testing::Values(VersionCase{1, false, std::nullopt}, VersionCase{2, false, std::nullopt},
                      VersionCase{3, true, std::nullopt}, VersionCase{4, true, kNow + 3600},
                      VersionCase{5, true, kNow + 3600}),
    [](const auto& test_info) { return "V" + std::to_string(test_info.param.version); });

TEST_F(ZotChannelExchange, TheLifetimeEndsAtTimeBasePlusTtl) {
    ASSERT_EQ(handshake(R"({"ttl": "60"})"), 0);
    EXPECT_TRUE(channel_.is_open(kNow + 59));
    EXPECT_FALSE(channel_.is_open(kNow + 60));
    // A data reply renews it from the time its request was written.
    channel_.set_time_base(kNow + 30);
    service_->plan(R"([{"ttl": "90"}])");
    ASSERT_EQ(channel_.read_data_reply(
                  service_->post(kEndpoint, channel_.write_data_request("")).body, payload_),
              0);
    EXPECT_EQ(channel_.expiry(), kNow + 120);
}

// The service has acted by the time its reply names the channel's life: any
// number it gives is taken, within bounds.
TEST_F(ZotChannelExchange, TtlIsHeldToItsBoundAndZeroEndsTheChannelAtOnce) {
    const std::int64_t bound = ZotChannel::kMaxTtlSeconds;
    struct Case {
        const char* ttl;
        std::int64_t life;
    };
    for (const Case& c : {Case{"0", 0}, Case{"1", 1}, Case{"2592000", bound},
                          Case{"2592001", bound}, Case{"99999999999999999999", bound}}) {
        SCOPED_TRACE(c.ttl);
        ASSERT_EQ(handshake(std::string(R"({"ttl": ")") + c.ttl + "\"}"), 0);
        EXPECT_EQ(channel_.expiry(), kNow + c.life);
        EXPECT_EQ(channel_.is_open(kNow), c.life > 0);

        ASSERT_EQ(handshake(), 0);
        ASSERT_EQ(exchange(tlv(kTagData, "{}"),
                           std::string(R"({"data": "read", "ttl": ")") + c.ttl + "\"}"),
                  0);
        EXPECT_EQ(std::string(tlv_find(payload_, kTagData)), "read");
        EXPECT_EQ(channel_.expiry(), kNow + c.life);
        EXPECT_EQ(channel_.is_open(kNow), c.life > 0);
    }
}

TEST_F(ZotChannelExchange, AcceptsAZlibStreamAsReplyPayload) {
    ASSERT_EQ(handshake(R"({"compression": "zlib"})"), 0);
    EXPECT_EQ(status_of(payload_), "0");
}

struct RefusedCase {
    const char* name;
    const char* plan;
    friend void PrintTo(const RefusedCase& refused, std::ostream* out) { *out << refused.plan; }
};

class ZotChannelRefusedHandshake : public ZotChannelExchange,
                                   public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ZotChannelRefusedHandshake, LeavesTheChannelClosed) {
    EXPECT_EQ(handshake(GetParam().plan), 1);
    EXPECT_TRUE(channel_.session_id().empty());
    EXPECT_FALSE(channel_.is_open(kNow));
    // The next handshake starts afresh and succeeds.
    EXPECT_EQ(handshake(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ZotChannelRefusedHandshake,
    ::testing::Values(RefusedCase{"MacFlipped", R"({"tamper": "mac"})"},
                      RefusedCase{"MacMissing", R"({"omit": ["mac:"]})"},
                      RefusedCase{"Iv15Bytes", R"({"iv_length": 15})"},
                      RefusedCase{"Iv17Bytes", R"({"iv_length": 17})"},
                      RefusedCase{"ServerSeed31Bytes", R"({"seed_length": 31})"},
                      RefusedCase{"ServerSeed33Bytes", R"({"seed_length": 33})"},
                      RefusedCase{"SessionIdEmpty", R"({"sid": ""})"},
                      RefusedCase{"VersionAboveFive", R"({"protocol_version": 6})"},
                      RefusedCase{"Version4WithoutTtl", R"({"protocol_version": 4, "ttl": null})"},
                      RefusedCase{"TtlNegative", R"({"ttl": "-5"})"},
                      RefusedCase{"TtlSigned", R"({"ttl": "+5"})"},
                      RefusedCase{"TtlEmpty", R"({"ttl": ""})"},
                      RefusedCase{"TtlNotANumber", R"({"ttl": "1h"})"},
                      RefusedCase{"PayloadInflatesBeyondCap", R"({"filler": 33554433})"},
                      RefusedCase{"FieldMissing", R"({"omit": ["serverAcceptData:"]})"}),
    [](const auto& test_info) { return test_info.param.name; });

TEST_F(ZotChannelExchange, Version3NeedsNoTtl) {
    ASSERT_EQ(handshake(R"({"protocol_version": 3, "ttl": null})"), 0);
    EXPECT_EQ(channel_.expiry(), std::nullopt);
}

TEST_F(ZotChannelExchange, AHandshakeReplyIsReadOnlyOnce) {
    service_->plan("[{}]");
    const std::string reply = service_->post(kEndpoint, channel_.write_handshake()).body;
    ASSERT_EQ(channel_.read_handshake_reply(reply, payload_), 0);
    EXPECT_EQ(channel_.read_handshake_reply(reply, payload_), 1);
}

class ZotChannelRefusedData : public ZotChannelExchange,
                              public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ZotChannelRefusedData, ClosesTheChannel) {
    ASSERT_EQ(handshake(), 0);
    EXPECT_EQ(exchange(tlv(kTagData, "{}"), GetParam().plan), 1);
    EXPECT_TRUE(channel_.session_id().empty());
    EXPECT_EQ(channel_.counter(), 0u);
    EXPECT_FALSE(channel_.is_open(kNow));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ZotChannelRefusedData,
    ::testing::Values(RefusedCase{"MacFlipped", R"({"tamper": "mac"})"},
                      RefusedCase{"MacMissing", R"({"omit": ["mac:"]})"},
                      RefusedCase{"SessionIdOffByOne", R"({"tamper": "sid"})"},
                      RefusedCase{"CounterRepeated", R"({"tamper": "counter"})"},
                      RefusedCase{"CounterSkipped", R"({"counter_step": 2})"},
                      RefusedCase{"Iv15Bytes", R"({"iv_length": 15})"},
                      RefusedCase{"Iv17Bytes", R"({"iv_length": 17})"},
                      RefusedCase{"TtlMissing", R"({"ttl": null})"},
                      RefusedCase{"TtlNegative", R"({"ttl": "-1"})"},
                      RefusedCase{"PayloadInflatesBeyondCap", R"({"filler": 33554433})"}),
    [](const auto& test_info) { return test_info.param.name; });

// `reply` with each of `keys` given three bytes as its value: no whole AES
// block, so that a decryption of it would fail.
std::string with_undecryptable(const std::string& reply, const std::vector<std::string>& keys) {
    const ZotParameters fields(reply);
    std::string forged = reply;
    for (const std::string& key : keys) {
        const std::string value = fields.get_value(key.c_str());
        forged.replace(forged.find(key + value), key.size() + value.size(), key + "QUJD");
    }
    return forged;
}

// A reply is judged by its MAC before any of it is decrypted: one whose MAC
// fails and whose fields would not even decrypt is refused as a MAC failure.
TEST_F(ZotChannelExchange, MacIsCheckedBeforeAnythingIsDecrypted) {
    ASSERT_EQ(handshake(), 0);
    service_->plan("[{}]");
    const std::string reply =
        service_->post(kEndpoint, channel_.write_data_request(tlv(kTagData, "{}"))).body;
    EXPECT_EQ(channel_.read_data_reply(with_undecryptable(reply, {"transmitData:", "zotData:"}),
                                       payload_),
              1);
    EXPECT_EQ(channel_.last_refusal(), ReplyRefusal::kMac);
}

// The handshake reply too: its counter and payload are decrypted only once its
// MAC holds, so a forged counter that would not even decrypt is refused as a
// MAC failure, and the channel stays closed with no counter taken from it.
TEST_F(ZotChannelExchange, HandshakeMacIsCheckedBeforeTheCounterIsDecrypted) {
    service_->plan("[{}]");
    const std::string reply = service_->post(kEndpoint, channel_.write_handshake()).body;
    EXPECT_EQ(channel_.read_handshake_reply(
                  with_undecryptable(reply, {"zotData:", "serverAcceptData:"}), payload_),
              1);
    EXPECT_EQ(channel_.last_refusal(), ReplyRefusal::kMac);
    EXPECT_TRUE(channel_.session_id().empty());
    EXPECT_EQ(channel_.counter(), 0u);
}

// The refusal is told both to the caller and to the log, where nothing else
// would say why an exchange failed on a reply with HTTP status 200.
TEST_F(ZotChannelExchange, RefusalNamesTheCheckThatFailed) {
    struct Case {
        const char* plan;
        ReplyRefusal refusal;
        const char* logged;  // nullptr: nothing refused, nothing logged
    };
    qv::test::CapturedLog& log = qv::test::CapturedLog::instance();
    for (const Case& c :
         {Case{R"({"tamper": "sid"})", ReplyRefusal::kSession, "session id not the channel's"},
          Case{R"({"tamper": "mac"})", ReplyRefusal::kMac, "MAC does not hold"},
          Case{R"({"iv_length": 15})", ReplyRefusal::kIv, "IV not 16 bytes"},
          Case{R"({"counter_step": 2})", ReplyRefusal::kCounter, "counter not the next one"},
          Case{R"({"ttl": "1h"})", ReplyRefusal::kLifetime, "ttl not a decimal number"},
          Case{R"({"omit": ["zotData:"]})", ReplyRefusal::kMalformed, "malformed"},
          Case{"{}", ReplyRefusal::kNone, nullptr}}) {
        ASSERT_EQ(handshake(), 0);
        log.clear();
        exchange(tlv(kTagData, "{}"), c.plan);
        EXPECT_EQ(channel_.last_refusal(), c.refusal) << c.plan;
        const std::vector<std::string> lines = log.lines();
        const auto refusals =
            std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find("Refused the service's") != std::string::npos;
            });
        EXPECT_EQ(refusals, c.logged ? 1 : 0) << c.plan;
        if (c.logged) {
            const std::string expected =
                std::to_string(kLogError) + " Refused the service's data reply: " + c.logged;
            EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << c.plan;
        }
    }
}

TEST_F(ZotChannelExchange, AClosedChannelReadsNoDataReply) {
    ASSERT_EQ(handshake(), 0);
    service_->plan("[{}]");
    const std::string request = channel_.write_data_request("");
    const std::string reply = service_->post(kEndpoint, request).body;
    channel_.reset();
    EXPECT_EQ(channel_.read_data_reply(reply, payload_), 1);
}

// The service's side of the same checks: a request the channel did not seal, or
// one it sealed for another moment, is refused before its payload is read.
TEST_F(ZotChannelExchange, TheServiceRefusesTamperedRequests) {
    ASSERT_EQ(handshake(), 0);
    const std::string request = channel_.write_data_request(tlv(kTagData, "{}"));
    ZotParameters fields(request);
    const std::string mac = fields.get_value("mac:");
    const std::string sid = fields.get_value("sid:");

    auto replace = [&](const std::string& key, const std::string& from, const std::string& to) {
        std::string text = request;
        text.replace(text.find(key + from), key.size() + from.size(), key + to);
        return text;
    };
    std::string other_mac = mac;
    other_mac[0] = other_mac[0] == 'A' ? 'B' : 'A';
    std::string other_sid = sid;
    other_sid.back() = other_sid.back() == '0' ? '1' : '0';

    struct {
        std::string body;
        int status;
        const char* reason;
    } const cases[] = {
        {replace("mac:", mac, other_mac), 403, "mac"},
        {replace("sid:", sid, other_sid), 440, "session"},
        {request, 200, nullptr},    // the genuine request passes once...
        {request, 403, "counter"},  // ...and not again
    };
    for (const auto& tampered : cases) {
        service_->plan("[{}]");
        EXPECT_EQ(service_->post(kEndpoint, tampered.body).status, tampered.status);
        const ptree entry = last_request();
        EXPECT_EQ(entry.get<std::string>("rejected", ""), tampered.reason ? tampered.reason : "");
    }
}

TEST_F(ZotChannelExchange, TheServiceAnswersPlannedHttpStatuses) {
    service_->plan(R"([{"http_status": 503}])");
    EXPECT_EQ(service_->post(kEndpoint, channel_.write_handshake()).status, 503);
    ASSERT_EQ(handshake(), 0);
    service_->plan(R"([{"http_status": 440}, {}])");
    EXPECT_EQ(service_->post(kEndpoint, channel_.write_data_request("")).status, 440);
    // 440 ended the session on the service's side as well.
    EXPECT_EQ(service_->post(kEndpoint, channel_.write_data_request("")).status, 440);
    EXPECT_EQ(last_request().get<std::string>("rejected"), "session");
}

TEST_F(ZotChannelExchange, TheServiceCertificateHasThePinnedKey) {
    const std::string digest(service::kCertificateKeyDigest.begin(),
                             service::kCertificateKeyDigest.end());
    EXPECT_EQ(service_->post("/control/plan", "[]", "sha256//" + base64_encode(digest)).status,
              200);
    std::string other = digest;
    other[0] ^= 1;
    EXPECT_EQ(service_->post("/control/plan", "[]", "sha256//" + base64_encode(other)).status, 0);
}

TEST(ZotChannel, WritesTheHandshakeFieldsInOrder) {
    ZotChannel channel(service_key(), "key-7", boost::uuids::random_generator()());
    const std::string text = channel.write_handshake();
    const ZotParameters fields(text);
    ASSERT_EQ(fields.pairs().size(), 4u);
    EXPECT_EQ(fields.pairs()[0].first, "handshake:");
    EXPECT_EQ(base64_decode(fields.pairs()[0].second).size(), 256u);  // one RSA-2048 block
    EXPECT_EQ(fields.pairs()[1], (ZotParameters::Pair{"protocolVersion:", "1"}));
    EXPECT_EQ(fields.pairs()[2], (ZotParameters::Pair{"latestSupportedVersion:", "5"}));
    EXPECT_EQ(fields.pairs()[3], (ZotParameters::Pair{"label:", "key-7"}));
    EXPECT_NE(text.back(), ';');
    EXPECT_FALSE(channel.is_open(0));
}

}  // namespace
}  // namespace qv::client_api
