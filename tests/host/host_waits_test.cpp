// What waits does not hold the local API: calls stuck on a silent service or
// on the user leave status, the settings page and declined paths of the same
// server answering at once; a preflight runs nothing; and the end of the
// service answers the calls still waiting (for the user, for their turn, on a
// silent service) and joins them.
#include "host/running_host.hpp"
#include "simulator/auth_service.hpp"
#include "support/eventually.hpp"
#include "web/peers/scripted_server.hpp"
#include "web/server/tls_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tevrin::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// Far more than an answer at once takes, far less than any wait behind a call.
constexpr auto kAtOnce = 100ms;

// A call of the local API on the plain server, answered on a thread of its own.
std::future<std::string> call_later(test::RunningHost& running, const std::string& target) {
    return std::async(std::launch::async,
                      [&running, target] { return running.get(target).body(); });
}

class HostWaitsTest : public ::testing::Test {
protected:
    // How long a plain or TLS exchange for `target` took; `expected` is in its answer.
    Clock::duration timed(bool tls, const std::string& target, const std::string& expected) {
        const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
        const auto start = Clock::now();
        const std::string answer =
            tls ? qv::web::test::TlsPeer(running_.host().tls_port()).exchange(request)
                : running_.send(request).raw;
        const auto took = Clock::now() - start;
        EXPECT_THAT(answer, HasSubstr(expected)) << target;
        return took;
    }

    test::HostEnvironment environment_;
    qv::test::AuthServiceSimulator simulator_;
    test::RunningHost running_{20s};
};

TEST_F(HostWaitsTest, CallsStuckOnASilentServiceHoldNothingElseUp) {
    std::vector<std::future<std::string>> calls;
    {
        // Accepts and never says a word.
        const qv::web::test::ScriptedServer silent(
            [](qv::web::test::ScriptedPeer& peer) { peer.stay_silent(); });
        const std::string api = "https://" + silent.address() + "/clientapi/5";
        for (int i = 0; i < 4; ++i) {
            calls.push_back(
                call_later(running_, "/api/2/associate.json?customerId=c&sessionId=s&api=" + api));
        }
        ASSERT_TRUE(silent.wait_for_connections(1));
        const std::string page = "/" + running_.token() + "/";
        for (const bool tls : {false, true}) {
            for (int round = 0; round < 3; ++round) {
                EXPECT_LT(timed(tls, "/api/2/status.json", R"({"statusCode":200})"), kAtOnce);
                EXPECT_LT(
                    timed(tls, "/api/1/status.jsonp?callback=f", R"(f( {"statusCode":200} );)"),
                    kAtOnce);
                EXPECT_LT(timed(tls, page, "<html"), kAtOnce);
                // Declined, without the token: closed without a reply.
                EXPECT_LT(timed(tls, "/api/2/unknown.json", ""), kAtOnce);
            }
        }
        for (auto& call : calls) {
            EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
        }
    }
    // The service went away: each call fails, one after the other.
    for (auto& call : calls) {
        EXPECT_EQ(call.get(), R"({"statusCode":400})");
    }
}

TEST_F(HostWaitsTest, PreflightRunsNothing) {
    const std::string target =
        "/api/2/associate.json?customerId=c&sessionId=s&api=" + simulator_.base_uri();
    const test::HttpAnswer answer =
        running_.send("OPTIONS " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://page.example\r\n"
                      "Access-Control-Request-Method: GET\r\n\r\n");
    EXPECT_THAT(answer.head(), HasSubstr("\r\nContent-Length: 0\r\n"));
    EXPECT_THAT(answer.head(), HasSubstr("\r\nAccess-Control-Allow-Origin: *\r\n"));
    EXPECT_EQ(answer.body(), "");
    EXPECT_EQ(simulator_.log(), "[]");
}

TEST_F(HostWaitsTest, EndOfTheServiceAnswersCallsWaitingForTheUserAndJoinsThem) {
    std::vector<boost::shared_ptr<qv::inquiry_waiter>> kept;
    std::mutex kept_mutex;
    const boost::signals2::scoped_connection asking =
        running_.host().instance().inquiry_signal().connect(
            [&](boost::shared_ptr<qv::inquiry_waiter> waiter, std::stop_token) {
                const std::lock_guard<std::mutex> lock(kept_mutex);
                kept.push_back(std::move(waiter));  // the user never answers
            });
    simulator_.plan(
        R"([{}, {"data": {"task": {"id": "t-1", "title": "Pay", "message": "m", "user": "u", )"
        R"("site": "s", "timestamp": "1700000000000"}}}])");
    auto task = call_later(running_, "/api/2/task.json?taskId=t-1&api=" + simulator_.base_uri());
    ASSERT_TRUE(qv::test::eventually(
        [&] {
            const std::lock_guard<std::mutex> lock(kept_mutex);
            return !kept.empty();
        },
        10s));

    const auto stopped = Clock::now();
    running_.host().stop();
    // The page hears the answer: the server still delivers it.
    ASSERT_EQ(task.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(task.get(), R"({"statusCode":400})");
    running_.host().join();
    EXPECT_LT(Clock::now() - stopped, 1s);
}

TEST_F(HostWaitsTest, EndOfTheServiceAnswersTheExchangeUnderWayAndTheCallsBehindIt) {
    std::vector<std::future<std::string>> calls;
    const qv::web::test::ScriptedServer silent(
        [](qv::web::test::ScriptedPeer& peer) { peer.stay_silent(); });
    const std::string api = "https://" + silent.address() + "/clientapi/5";
    for (int i = 0; i < 3; ++i) {
        calls.push_back(
            call_later(running_, "/api/2/associate.json?customerId=c&sessionId=s&api=" + api));
    }
    ASSERT_TRUE(silent.wait_for_connections(1));
    std::this_thread::sleep_for(200ms);  // the others queue behind the exchange

    const auto stopped = Clock::now();
    running_.host().stop();
    // The two waiting for their turn give it up, and the exchange under way is
    // abandoned, while the silent service still holds its connection.
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(1s), std::future_status::ready);
        EXPECT_EQ(call.get(), R"({"statusCode":400})");
    }
    running_.host().join();
    EXPECT_LT(Clock::now() - stopped, 1s);
}

}  // namespace
}  // namespace tevrin::host
