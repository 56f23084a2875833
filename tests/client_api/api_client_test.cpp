/*
 * Drives the client API through v5::AppClient against the fixture's simulator, whose planned
 * replies decide each step, and reads back what the simulator logged. An exchange begins with a
 * handshake whose counter and challenge feed the data posts that follow. The context keeps the
 * channel so a later client posts without a new handshake, and it drops the channel when an
 * exchange does not complete. The tests cover header order, how statuses and HTTP errors map to
 * outcomes and exceptions, the bounds on retries, and cuts by a stop token. They also cover
 * refusing a server with the wrong key and reading the API version from the path.
 */
#include "client_api/api_client.hpp"

#include "client_api/errors.hpp"
#include "client_api/service_exchange.hpp"
#include "client_api/v5/app_client.hpp"
#include "client_api/v5/client_requests.hpp"
#include "core/scrambled_strings.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/peer_process.hpp"
#include "web/errors.hpp"
#include "web/peers/scripted_server.hpp"

#include <gtest/gtest.h>
#include <boost/lexical_cast.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

namespace qv::client_api {
namespace {

using test::LoggedRequest;
using test::Outcome;

// Adds nothing; the simulator, context, server URI and helpers such as `exchange()`, `log()` and
// `kinds()` come from ServiceExchangeTest.
class ApiClientTest : public test::ServiceExchangeTest {};

TEST_F(ApiClientTest, FirstExchangeHandshakesAndLaterOnesPostOnceWhileTheChannelIsOpen) {
    // The handshake's challenge: an id and one provider, listed under the key that
    // `scrambled_string` yields.
    const std::string challenge = R"({"id": "c1", ")" +
                                  scrambled_string(ScrambledString::challenge_providers) +
                                  R"(": ["tevrin_i"]})";
    // One handshake reply with counter 7 and the challenge, then two data replies taken in order
    // by the two clients.
    simulator_.plan(R"([{"counter": 7, "challenge": )" + challenge +
                    R"(}, {"data": {"first": 1}}, {"data": {"second": 2}}])");
    v5::AppClient first(context_, context_.database(), server_);
    first.send("authenticate", v5::ClientAuthenticateRequest("customer-1", "session-1"));
    EXPECT_EQ(first.status(), 0);
    EXPECT_EQ(first.response_body(), R"({"first": 1})");

    std::vector<LoggedRequest> requests = log();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].kind, "handshake");
    EXPECT_EQ(requests[0].device_id, boost::uuids::to_string(context_.installation_id()));
    EXPECT_EQ(requests[1].kind, "data");
    EXPECT_EQ(requests[1].counter, 8);  // the handshake's 7, plus one
    ASSERT_NE(requests[1].item("DATA"), nullptr);
    EXPECT_EQ(*requests[1].item("DATA"), R"({"customerId":"customer-1","sessionId":"session-1"})");
    // The handshake's challenge is answered with the fingerprint.
    ASSERT_NE(requests[1].item("CHAL"), nullptr);
    EXPECT_NE(requests[1].item("CHAL")->find(boost::uuids::to_string(context_.installation_id())),
              std::string::npos);
    for (const LoggedRequest& request : requests) {
        EXPECT_EQ(request.endpoint, "authenticate");
    }

    // A new client, yet no handshake: the context still holds the channel from the first exchange.
    v5::AppClient second(context_, context_.database(), server_);
    second.send("task", v5::ClientTaskRequest("customer-1", "session-1", "task-9"));
    EXPECT_EQ(second.status(), 0);
    EXPECT_EQ(second.response_body(), R"({"second": 2})");

    requests = log();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].kind, "data");
    EXPECT_EQ(requests[2].endpoint, "task");
    EXPECT_EQ(requests[2].counter, 10);  // past the reply's 9
    // A reused channel brings no new challenge, so nothing is answered, and the service refuses
    // nothing.
    EXPECT_EQ(requests[2].item("CHAL"), nullptr);
    EXPECT_EQ(requests[2].rejected, "");
}

// Length and authorization values vary, so the expected list copies them from the request; they
// are checked on their own below.
TEST_F(ApiClientTest, RequestsCarryTheIdentityHeadersInOrder) {
    ASSERT_EQ(exchange().outcome, Outcome::done);
    for (const LoggedRequest& request : log()) {
        ASSERT_EQ(request.headers.size(), 6u);
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"Host", "127.0.0.1"},
            {"Content-Length", request.headers[1].second},
            {"Accept", "application/json"},
            {"Authorization", request.headers[3].second},
            {"User-Agent", "MoskelDemo/windows/1.14.1/1.41.0"},
            {"Content-Type", "application/json; charset=utf-8"},
        };
        EXPECT_EQ(request.headers, expected);
        EXPECT_EQ(request.authorization, "valid");
        // Every request carries a body, so its length is above zero.
        EXPECT_GT(boost::lexical_cast<int>(request.headers[1].second), 0);
    }
}

TEST_F(ApiClientTest, SessionEndedByTheServiceMakesTheNextPostAHandshake) {
    ASSERT_EQ(exchange().outcome, Outcome::done);
    // The reused channel's data post gets 440, then a handshake reply and a data reply follow;
    // kinds show data, handshake, data after the first exchange.
    simulator_.plan(R"([{"http_status": 440}, {}, {"data": "again"}])");
    const Result result = exchange();
    EXPECT_EQ(result.outcome, Outcome::done);
    EXPECT_EQ(result.body, "again");
    EXPECT_EQ(kinds(),
              (std::vector<std::string>{"handshake", "data", "data", "handshake", "data"}));
}

TEST_F(ApiClientTest, ConnectionTheServiceClosedIsOpenedAgain) {
    // The handshake's connection is closed behind the reply; the data step that
    // would reuse it goes out on a new one, exactly once.
    simulator_.plan(R"([{"close": true}, {"data": "delivered"}])");
    // The hook receives the request number; the pause before request 2 lets the service's close
    // land before the data post tries the kept connection.
    context_.set_before_request([](int request) {
        if (request == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the close arrives
        }
    });
    const Result result = exchange();
    EXPECT_EQ(result.outcome, Outcome::done);
    EXPECT_EQ(result.body, "delivered");
    // The data step is heard once: the dead connection was found before anything went out on it.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"handshake", "data"}));
}

TEST_F(ApiClientTest, ReplyBrokenOffOnAKeptConnectionIsNotSentAgain) {
    // The data step goes over the handshake's connection and its reply stops
    // half-way: the service has read the request and moved its counter, so the
    // same request again could only be refused as a replay.
    simulator_.plan(R"([{}, {"cut": true}])");
    v5::AppClient client(context_, context_.database(), server_);
    // The read error reaches the caller, and the log shows no second data post.
    EXPECT_THROW(client.send("authenticate", v5::ClientAuthenticateRequest("c", "s")),
                 ZotSocketReadErrorException);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"handshake", "data"}));
}

// Once a request was written, a close without a single byte of reply is no
// reply: the service may have acted on it, so it is never sent again, and the
// exchange ends with status 3 and no error, over a new connection or a kept one.
TEST_F(ApiClientTest, WrittenRequestAnsweredByACloseIsNotSentAgain) {
    // The opening exchange leaves a held channel, so the first case's data post goes out without a
    // handshake.
    ASSERT_EQ(exchange().outcome, Outcome::done);
    struct Case {
        const char* name;
        const char* plan;
        std::vector<std::string> kinds;
    };
    // Each case drops the channel, which is why the second case begins with a handshake.
    const std::vector<Case> cases = {
        {"on its own connection", R"([{"drop": true}])", {"data"}},
        {"on the handshake's connection", R"([{}, {"drop": true}])", {"handshake", "data"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the kinds logged from here on belong to this case.
        const std::size_t before = log().size();
        simulator_.plan(c.plan);
        v5::AppClient client(context_, context_.database(), server_);
        EXPECT_NO_THROW(client.send(
            "sign", v5::ClientSignTaskRequest("c", "s", "task-1", v5::TaskState::kConfirmed)));
        EXPECT_EQ(client.status(), 3);
        EXPECT_EQ(client.response_body(), "");
        const std::vector<std::string> all = kinds();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  c.kinds);
        // The channel's state is unknown: the next exchange starts a new one.
        EXPECT_FALSE(context_.holds_authenticator(server_));
    }
}

// The service has acted when it names the channel's life: a "ttl:" of 0 is taken
// with the reply and only makes the next exchange handshake.
TEST_F(ApiClientTest, ReplyWithZeroTtlIsTakenAndTheNextExchangeHandshakes) {
    // The data reply carries a ttl of "0" next to its body.
    simulator_.plan(R"([{}, {"data": "acted", "ttl": "0"}])");
    const Result result = exchange();
    EXPECT_EQ(result.outcome, Outcome::done);
    EXPECT_EQ(result.body, "acted");
    EXPECT_EQ(exchange().outcome, Outcome::done);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"handshake", "data", "handshake", "data"}));
}

// One service answer per row; `posts` is how many requests the simulator should log.
struct VerdictCase {
    const char* name;
    const char* plan;  // for the handshake, then the data step
    Outcome outcome;
    int status;
    const char* body;
    std::size_t posts;
};

// Lets gtest print the row's name instead of its bytes.
void PrintTo(const VerdictCase& c, std::ostream* out) {
    *out << c.name;
}

class ApiClientVerdictTest : public test::ServiceExchangeTest,
                             public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(ApiClientVerdictTest, StatusGivesItsVerdict) {
    const VerdictCase& c = GetParam();
    simulator_.plan(c.plan);
    const Result result = exchange();
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.body);
    EXPECT_EQ(log().size(), c.posts);
    // Only a completed exchange gives its channel back for the next one.
    EXPECT_EQ(context_.holds_authenticator(server_), c.outcome == Outcome::done);
}

// Failed handshakes end after one post. Status 5 gives insufficient_permissions only under
// protocol 5. 502, 503 and 504 are network errors while 500 is a failure. Every row that does not
// complete reports status 3 and an empty body, and so does status 3 itself, whose data is not
// read.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ApiClientVerdictTest,
    ::testing::Values(
        VerdictCase{"DataReply", R"([{}, {"data": {"k": "v"}}])", Outcome::done, 0, R"({"k": "v"})",
                    2},
        VerdictCase{"SignRefusal", R"([{}, {"data": {"result": false, "status": 306}}])",
                    Outcome::done, 0, R"({"result": false, "status": 306})", 2},
        VerdictCase{"DoneWithoutData", R"([{}, {"status": 0}])", Outcome::done, 0, "", 2},
        VerdictCase{"NoData", R"([{}, {"status": 3, "data": "unread"}])", Outcome::done, 3, "", 2},
        VerdictCase{"NotAuthenticated", R"([{}, {"status": 2}])", Outcome::not_authenticated, 3, "",
                    2},
        VerdictCase{"NotAuthorised", R"([{}, {"status": 4}])", Outcome::not_authenticated, 3, "",
                    2},
        VerdictCase{"InsufficientPermissions", R"([{}, {"status": 5}])",
                    Outcome::insufficient_permissions, 3, "", 2},
        VerdictCase{"InsufficientPermissionsBeforeVersion5",
                    R"([{"protocol_version": 4}, {"status": 5}])", Outcome::failed, 3, "", 2},
        VerdictCase{"StatusAboveRange", R"([{}, {"status": 6}])", Outcome::failed, 3, "", 2},
        VerdictCase{"NegativeStatus", R"([{}, {"status": -1}])", Outcome::failed, 3, "", 2},
        VerdictCase{"ChallengeStatusWithoutChallenge", R"([{}, {"status": 1}])", Outcome::failed, 3,
                    "", 2},
        VerdictCase{"BadGateway", R"([{}, {"http_status": 502}])", Outcome::network_error, 3, "",
                    2},
        VerdictCase{"Unavailable", R"([{}, {"http_status": 503}])", Outcome::network_error, 3, "",
                    2},
        VerdictCase{"GatewayTimeout", R"([{}, {"http_status": 504}])", Outcome::network_error, 3,
                    "", 2},
        VerdictCase{"ServerError", R"([{}, {"http_status": 500}])", Outcome::failed, 3, "", 2},
        VerdictCase{"HandshakeStatusNotZero", R"([{"status": 2}])", Outcome::failed, 3, "", 1},
        VerdictCase{"HandshakeWithoutChallenge", R"([{"challenge": false}])", Outcome::failed, 3,
                    "", 1},
        VerdictCase{"HandshakeEndedBySession", R"([{"http_status": 440}])", Outcome::failed, 3, "",
                    1},
        VerdictCase{"HandshakeMacTampered", R"([{"tamper": "mac"}])", Outcome::failed, 3, "", 1},
        VerdictCase{"DataMacTampered", R"([{}, {"tamper": "mac"}])", Outcome::failed, 3, "", 2},
        VerdictCase{"DataSessionTampered", R"([{}, {"tamper": "sid"}])", Outcome::failed, 3, "", 2},
        VerdictCase{"DataCounterRepeated", R"([{}, {"tamper": "counter"}])", Outcome::failed, 3, "",
                    2}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Each round first completes an exchange, so the single planned reply answers a data post on the
// held channel.
TEST_F(ApiClientTest, TamperedReplyClosesTheChannel) {
    for (const char* tamper : {"mac", "sid", "counter"}) {
        SCOPED_TRACE(tamper);
        ASSERT_EQ(exchange().outcome, Outcome::done);
        simulator_.plan(std::string(R"([{"tamper": ")") + tamper + R"("}])");
        const std::size_t before = log().size();
        EXPECT_EQ(exchange().outcome, Outcome::failed);
        // The next exchange cannot use the channel any more and starts over.
        EXPECT_EQ(exchange().outcome, Outcome::done);
        const std::vector<std::string> all = kinds();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  (std::vector<std::string>{"data", "handshake", "data"}));
    }
}

// A challenge answered, then the channel ended by the service and challenged
// again: every step of it is one the service may ask for.
TEST_F(ApiClientTest, LongestLegitimateSequenceIsCarriedThrough) {
    // Handshake, challenge answered, 440, new handshake, challenge again, then data; the expected
    // kinds list one request per planned reply.
    simulator_.plan(R"([{}, {"status": 1, "challenge": true}, {"http_status": 440}, {},
                        {"status": 1, "challenge": true}, {"data": "at last"}])");
    const Result result = exchange();
    EXPECT_EQ(result.outcome, Outcome::done);
    EXPECT_EQ(result.body, "at last");
    EXPECT_EQ(kinds(),
              (std::vector<std::string>{"handshake", "data", "data", "handshake", "data", "data"}));
}

TEST_F(ApiClientTest, ServiceThatKeepsAskingAgainIsLeftAfterABoundedNumberOfPosts) {
    std::string plan = "[{}";
    // Twenty challenges are more than the client will answer; the excess is never consumed.
    for (int i = 0; i < 20; ++i) {
        plan += R"(, {"status": 1, "challenge": true})";
    }
    simulator_.plan(plan + "]");
    EXPECT_EQ(exchange().outcome, Outcome::failed);
    std::vector<std::string> expected{"handshake"};
    // The first logged request is the handshake, followed by `kMaxPosts - 1` data posts, for
    // `kMaxPosts` in all.
    expected.resize(ApiClient::kMaxPosts, "data");
    EXPECT_EQ(kinds(), expected);
    for (const LoggedRequest& request : log()) {
        // Each challenge answer was accepted; the client stopped on its own bound, not on a
        // refusal.
        EXPECT_EQ(request.rejected, "");
    }
}

TEST_F(ApiClientTest, ServiceThatKeepsEndingTheChannelIsLeftAfterABoundedNumberOfHandshakes) {
    // Four rounds of handshake and 440 are planned; the client stops after three.
    simulator_.plan(R"([{}, {"http_status": 440}, {}, {"http_status": 440}, {},
                        {"http_status": 440}, {}, {"http_status": 440}])");
    EXPECT_EQ(exchange().outcome, Outcome::failed);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"handshake", "data", "handshake", "data",
                                                 "handshake", "data"}));
}

TEST_F(ApiClientTest, SessionEndedTwiceInARowFails) {
    ASSERT_EQ(exchange().outcome, Outcome::done);
    // The reused data post gets 440, and so does the handshake that follows, which ends the
    // exchange.
    simulator_.plan(R"([{"http_status": 440}, {"http_status": 440}])");
    EXPECT_EQ(exchange().outcome, Outcome::failed);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"handshake", "data", "data", "handshake"}));
}

// Network errors raise ProxyException and insufficient permissions raise InsufficientPermissions.
// Not authenticated returns status 3 with no throw.
TEST_F(ApiClientTest, AppClientMapsTheOutcome) {
    simulator_.plan(R"([{}, {"http_status": 503}])");
    v5::AppClient unavailable(context_, context_.database(), server_);
    EXPECT_THROW(unavailable.send("authenticate", v5::ClientAuthenticateRequest("c", "s")),
                 web::ProxyException);

    simulator_.plan(R"([{}, {"status": 5}])");
    v5::AppClient refused(context_, context_.database(), server_);
    EXPECT_THROW(refused.send("authenticate", v5::ClientAuthenticateRequest("c", "s")),
                 InsufficientPermissions);

    // A refusal is no reply, not an error of the caller's.
    simulator_.plan(R"([{}, {"status": 2, "data": "unread"}])");
    v5::AppClient not_authenticated(context_, context_.database(), server_);
    not_authenticated.send("authenticate", v5::ClientAuthenticateRequest("c", "s"));
    EXPECT_EQ(not_authenticated.status(), 3);
    EXPECT_EQ(not_authenticated.response_body(), "");
}

TEST_F(ApiClientTest, NothingIsSentWithoutServerKeyOrForAnotherApiVersion) {
    // Without a server key the send throws ZotKeyNotFound before any request.
    context_.set_has_server_key(false);
    v5::AppClient without_key(context_, context_.database(), server_);
    EXPECT_THROW(without_key.send("authenticate", v5::ClientAuthenticateRequest("c", "s")),
                 ZotKeyNotFound);
    context_.set_has_server_key(true);

    v5::AppClient version_4(context_, context_.database(),
                            web::Uri(simulator_.origin() + "/clientapi/4"));
    // A path naming version 4 is rejected with `invalid_argument`. A path without a version throws
    // `bad_lexical_cast`, since its last element is not a number.
    EXPECT_THROW(version_4.send("authenticate", v5::ClientAuthenticateRequest("c", "s")),
                 std::invalid_argument);
    v5::AppClient no_version(context_, context_.database(),
                             web::Uri(simulator_.origin() + "/clientapi"));
    EXPECT_THROW(no_version.send("authenticate", v5::ClientAuthenticateRequest("c", "s")),
                 boost::bad_lexical_cast);
    // None of the three reached the simulator.
    EXPECT_TRUE(log().empty());
}

TEST_F(ApiClientTest, RefusedConnectionIsAConnectError) {
    // A port from `free_port()` that nothing listens on, so the connect is refused.
    const web::Uri nobody("https://127.0.0.1:" + std::to_string(test::free_port()) +
                          "/clientapi/5");
    v5::AppClient client(context_, context_.database(), nobody);
    try {
        client.send("authenticate", v5::ClientAuthenticateRequest("c", "s"));
        ADD_FAILURE() << "no failure";
    } catch (const ZotConnectErrorException& error) {
        // The mapped error still says what failed where.
        EXPECT_EQ(*boost::get_error_info<web::ErrorCall>(error), "connect");
        EXPECT_EQ(*boost::get_error_info<web::ErrorPeer>(error),
                  nobody.host() + ":" + nobody.port());
        EXPECT_EQ(*boost::get_error_info<web::ErrorCode>(error), "system:111 Connection refused");
    }
}

// An exchange whose call has stopped sends nothing more: neither its first
// request nor, when the stop came with the handshake's reply, its data
// request; a request under way is cut at once. Each ends as a cut that names
// the endpoint, the service and the request, never as a reply.
TEST_F(ApiClientTest, ExchangeWhoseCallStoppedSendsNothingMore) {
    // One row for each moment at which the stop can land.
    struct Case {
        const char* name;
        const char* plan;
        // The stop comes as request N is made (0: before the exchange), or
        // once the service has it.
        int stop_at;
        bool while_waiting;
        std::vector<std::string> heard;
        // The ErrorMessage the cut must carry.
        const char* cut;
    };
    const Case cases[] = {
        {"stopped before", "[]", 0, false, {}, "cut before its request 1"},
        {"as the first is made", "[]", 1, false, {}, "cut before its request 1"},
        {"as the handshake's reply came",
         "[{}]",
         2,
         false,
         {"handshake"},
         "cut before its request 2"},
        {"while the handshake waits",
         R"([{"delay": 3}])",
         1,
         true,
         {"handshake"},
         "cut during its request 1 after it went out in part or whole, before any reply (the "
         "service may have applied it)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Dropping held channels makes every case begin with a handshake.
        context_.forget_authenticators();
        simulator_.plan(c.plan);
        const std::size_t heard_before = log().size();
        std::stop_source stop;
        std::thread stopper;
        int made = 0;
        // Counts requests as they are made. At `stop_at` it either stops at once or starts a
        // thread that stops once the simulator has logged a new request.
        context_.set_before_request([&](int) {
            if (++made != c.stop_at) {
                return;
            }
            if (!c.while_waiting) {
                stop.request_stop();
                return;
            }
            stopper = std::thread([&] {
                test::eventually([&] { return log().size() > heard_before; },
                                 std::chrono::seconds(5));
                stop.request_stop();
            });
        });
        // Row 0 stops before the client exists, so no request is made at all.
        if (c.stop_at == 0) {
            stop.request_stop();
        }
        // The stop token reaches the client; the cut shows up as `web::cancelled`.
        v5::AppClient client(context_, context_.database(), server_, stop.get_token());
        const auto start = std::chrono::steady_clock::now();
        try {
            client.send("associate", v5::ClientAssociateRequest("c", "s"));
            ADD_FAILURE() << "not cut";
        } catch (const web::cancelled& cut) {
            EXPECT_EQ(*boost::get_error_info<ErrorMessage>(cut), c.cut);
            EXPECT_EQ(*boost::get_error_info<web::ErrorCall>(cut), "POST /clientapi/5/associate");
            EXPECT_EQ(*boost::get_error_info<web::ErrorPeer>(cut),
                      "127.0.0.1:" + std::to_string(simulator_.port()));
        }
        // The cut must come within two seconds rather than wait out the planned delay.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        // The stopper captures this iteration's locals by reference, so it is joined before they
        // go.
        if (stopper.joinable()) {
            stopper.join();
        }
        // Clears the hook, whose capture refers to this iteration's locals.
        context_.set_before_request(nullptr);
        std::vector<std::string> heard;
        for (const LoggedRequest& request : log()) {
            heard.push_back(request.kind);
        }
        // Keeps only the kinds heard in this case.
        heard.erase(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(heard_before));
        EXPECT_EQ(heard, c.heard);
    }
}

// An exchange cut under way says how far its request had got, so that its line
// in the log tells a request the service never saw from one it may have
// applied: cut in the TLS handshake with a service that accepts and never
// speaks, while the service holds a request it has read, and half way through
// the reply.
TEST_F(ApiClientTest, AnExchangeCutUnderWaySaysWhetherItsRequestHadReachedTheService) {
    // Accepts connections and never sends a byte, so the TLS handshake never finishes.
    const web::test::ScriptedServer silent(
        [](web::test::ScriptedPeer& peer) { peer.stay_silent(); });
    struct Case {
        const char* name;
        // What the simulator is to do; none: the silent service is asked.
        const char* plan;
        const char* cut;
    };
    const Case cases[] = {
        {"the service never speaks", nullptr, "cut during its request 1 before any of it was sent"},
        {"the service holds the request it read", R"([{"delay": 3}])",
         "cut during its request 1 after it went out in part or whole, before any reply (the "
         "service may have applied it)"},
        {"the reply stalls half way", R"([{"stall": 3}])",
         "cut during its request 1 while its reply came in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context_.forget_authenticators();
        // The row without a plan goes to the silent server; the others go to the simulator.
        const web::Uri server =
            c.plan != nullptr ? server_ : web::Uri("https://" + silent.address() + "/clientapi/5");
        if (c.plan != nullptr) {
            simulator_.plan(c.plan);
        }
        const std::size_t heard_before = log().size();
        const int connections_before = silent.connections();
        std::stop_source stop;
        // Waits until the request reached the simulator, or a connection reached the silent
        // server. It then pauses before stopping.
        std::thread stopper([&] {
            if (c.plan != nullptr) {
                test::eventually([&] { return log().size() > heard_before; },
                                 std::chrono::seconds(5));
            } else {
                silent.wait_for_connections(connections_before + 1);
            }
            // Time for the first bytes of a reply, where there are any, to come.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop.request_stop();
        });
        v5::AppClient client(context_, context_.database(), server, stop.get_token());
        const auto start = std::chrono::steady_clock::now();
        try {
            client.send("associate", v5::ClientAssociateRequest("c", "s"));
            ADD_FAILURE() << "not cut";
        } catch (const web::cancelled& cut) {
            EXPECT_EQ(*boost::get_error_info<ErrorMessage>(cut), c.cut);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        // Joined every iteration, since it refers to this row's locals.
        stopper.join();
    }
}

// The peer's output once it holds `text`, or as it is after a few seconds.
std::string wait_for_output(const test::PeerProcess& peer, const std::string& text) {
    // Polls up to 100 times at 50 ms, about five seconds, and returns whatever output it has by
    // then.
    std::string output = peer.output();
    for (int attempt = 0; attempt < 100 && output.find(text) == std::string::npos; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        output = peer.output();
    }
    return output;
}

TEST_F(ApiClientTest, ServerWithAnotherKeyIsRefusedBeforeAnythingIsSent) {
    const std::string key = context_.folder() / "other_key.pem";
    const std::string certificate = context_.folder() / "other_certificate.pem";
    ASSERT_EQ(test::run_peer({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                              key, "-out", certificate, "-subj", "/CN=127.0.0.1", "-days", "1"})
                  .exit_code,
              0);
    test::PeerProcess server(
        {"python3", std::string(TEVRIN_TEST_DATA_DIR) + "/tls_recorder.py", certificate, key});
    // The recorder's first output line reads "port " followed by the port it listens on.
    const std::string announcement = wait_for_output(server, "\n");
    ASSERT_EQ(announcement.rfind("port ", 0), 0u) << announcement;
    // The characters after "port " up to the newline.
    const std::string port = announcement.substr(5, announcement.find('\n') - 5);

    v5::AppClient client(context_, context_.database(),
                         web::Uri("https://127.0.0.1:" + port + "/clientapi/5"));
    EXPECT_THROW(client.send("authenticate", v5::ClientAuthenticateRequest("c", "s")),
                 ZotConnectErrorException);
    // The server was reached and refused only after the handshake.
    const std::string output = wait_for_output(server, "handshake");
    EXPECT_NE(output.find("handshake"), std::string::npos) << output;
    // No "received" means no request bytes reached the server.
    EXPECT_EQ(output.find("received"), std::string::npos) << output;
}

// Normalizing drops a trailing slash and adds version 3 when the path has none. The last path
// element is then read as the version.
TEST(ApiPathTest, VersionIsTheLastPathElement) {
    struct Case {
        const char* uri;
        const char* normalized_path;
        int version;
    };
    for (const Case& c :
         {Case{"https://h/clientapi/5", "/clientapi/5", 5},
          Case{"https://h/clientapi/5/", "/clientapi/5", 5},
          Case{"https://h/clientapi", "/clientapi/3", 3},
          Case{"https://h/clientapi/", "/clientapi/3", 3}, Case{"https://h/5", "/5", 5}}) {
        SCOPED_TRACE(c.uri);
        const web::Uri normalized = normalize_api_path(web::Uri(c.uri));
        EXPECT_EQ(normalized.path(), c.normalized_path);
        EXPECT_EQ(get_api_version(normalized), c.version);
    }
    // Without normalizing, "clientapi" is read as the version and fails to parse.
    EXPECT_THROW(get_api_version(web::Uri("https://h/clientapi")), boost::bad_lexical_cast);
}

}  // namespace
}  // namespace qv::client_api
