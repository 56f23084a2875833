// What waits does not hold the local API: calls stuck on a silent service or
// on the user leave status, the settings page and declined paths of the same
// server answering at once; calls waiting for their turn take it in the order
// they arrived, whichever server they came by; a preflight runs nothing; and
// the end of the service answers the calls still waiting (for the user, for
// their turn, on a silent service) and joins them.
#include "client_api/simulator_log.hpp"
#include "host/running_host.hpp"
#include "simulator/auth_service.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "web/peers/scripted_server.hpp"
#include "web/server/loopback_client.hpp"
#include "web/server/tls_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <random>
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

// The customers whose "associate" reached the service, in the order it heard
// them ("c<n>" each).
std::vector<int> customers_heard(const std::string& log) {
    std::vector<int> heard;
    for (const std::string& data : qv::test::data_sent_to(log, "associate")) {
        const std::size_t name = data.find("customerId");
        const std::size_t at = data.find("\"c", name + 11);
        if (name != std::string::npos && at != std::string::npos) {
            heard.push_back(std::stoi(data.substr(at + 2)));
        }
    }
    return heard;
}

// One associate call for customer "c<number>" over a connection made in
// advance, sent at a moment of the test's choosing.
class PreparedCall {
public:
    PreparedCall(test::RunningHost& running, bool tls, int number, const std::string& api)
        : request_("GET /api/2/associate.json?customerId=c" + std::to_string(number) +
                   "&sessionId=s&api=" + api + " HTTP/1.0\r\n\r\n") {
        if (tls) {
            tls_ = std::make_unique<qv::web::test::TlsPeer>(running.host().tls_port());
        } else {
            plain_ = std::make_unique<qv::web::test::LoopbackClient>(running.host().plain_port());
        }
    }
    // Sends at `when` on a thread of its own; the future holds the reply's body.
    std::future<std::string> send_at(Clock::time_point when) {
        return std::async(std::launch::async, [this, when] {
            std::this_thread::sleep_until(when);
            sent_ = Clock::now();
            const std::string raw = tls_ ? tls_->exchange(request_) : plain_->exchange(request_);
            return raw.substr(std::min(raw.find("\r\n\r\n") + 4, raw.size()));
        });
    }
    Clock::time_point sent() const { return sent_; }

private:
    std::string request_;
    std::unique_ptr<qv::web::test::TlsPeer> tls_;
    std::unique_ptr<qv::web::test::LoopbackClient> plain_;
    Clock::time_point sent_;
};

// While one call holds the turn, eight more arrive 100 ms apart, by turns on
// the plain and the TLS server: the service hears them in that order. Each
// call's place is the one it took as it arrived, however late its thread gets
// to its operation: here the later a call arrives, the sooner its thread gets
// there, every one of them within the first call's exchange.
TEST_F(HostWaitsTest, CallsWaitingForTheirTurnTakeItInTheOrderTheyArrived) {
    constexpr int kBehind = 8;
    std::string plan = R"([{}, {"data": {}, "delay": 1.5})";
    for (int i = 1; i <= kBehind; ++i) {
        plan += R"(, {"data": {}})";
    }
    simulator_.plan(plan + "]");
    // Calls start their methods in the order they arrive; the one that
    // arrived n-th after the first is held up (kBehind - n) * 150 ms.
    std::atomic<int> started{0};
    const boost::signals2::scoped_connection slow_start = running_.host().connect_busy([&] {
        const int n = started++;
        if (n > 0) {
            std::this_thread::sleep_for((kBehind - n) * 150ms);
        }
    });
    std::vector<std::unique_ptr<PreparedCall>> calls;
    for (int i = 0; i <= kBehind; ++i) {
        calls.push_back(
            std::make_unique<PreparedCall>(running_, i % 2 == 0, i, simulator_.base_uri()));
    }
    const auto start = Clock::now();
    std::vector<std::future<std::string>> answers;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        answers.push_back(calls[i]->send_at(start + static_cast<int>(i) * 100ms));
    }
    for (auto& answer : answers) {
        EXPECT_EQ(answer.get(), R"({"statusCode":200})");
    }
    EXPECT_EQ(customers_heard(simulator_.log()), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// Two sources, one on each server, call at random moments while the service
// takes 30 ms for each: of any two calls sent 20 ms or more apart, the earlier
// reaches the service first.
TEST_F(HostWaitsTest, CallsFromTwoSourcesAtRandomMomentsKeepTheirOrder) {
    constexpr int kPerSource = 10;
    std::string plan = "[{}";
    for (int i = 0; i < 2 * kPerSource; ++i) {
        plan += R"(, {"data": {}, "delay": 0.03})";
    }
    simulator_.plan(plan + "]");
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> gap(0, 60);
    std::vector<std::unique_ptr<PreparedCall>> calls;
    std::vector<Clock::duration> offsets;
    for (int source = 0; source < 2; ++source) {
        Clock::duration at = 0ms;
        for (int i = 0; i < kPerSource; ++i) {
            at += std::chrono::milliseconds(gap(random));
            offsets.push_back(at);
            calls.push_back(std::make_unique<PreparedCall>(
                running_, source == 1, static_cast<int>(calls.size()), simulator_.base_uri()));
        }
    }
    const auto start = Clock::now() + 100ms;
    std::vector<std::future<std::string>> answers;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        answers.push_back(calls[i]->send_at(start + offsets[i]));
    }
    for (auto& answer : answers) {
        EXPECT_EQ(answer.get(), R"({"statusCode":200})") << "seed " << seed;
    }
    const std::vector<int> heard = customers_heard(simulator_.log());
    ASSERT_EQ(heard.size(), calls.size()) << "seed " << seed;
    std::vector<std::size_t> position(calls.size());
    for (std::size_t i = 0; i < heard.size(); ++i) {
        position.at(static_cast<std::size_t>(heard[i])) = i;
    }
    int out_of_order = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        for (std::size_t j = 0; j < calls.size(); ++j) {
            if (calls[i]->sent() + 20ms <= calls[j]->sent() && position[i] > position[j]) {
                ++out_of_order;
            }
        }
    }
    EXPECT_EQ(out_of_order, 0) << "seed " << seed;
}

// The threads of this process.
std::size_t thread_count() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                      std::filesystem::directory_iterator()));
}

// Pages give up on calls that wait behind an exchange a silent service drags
// out: within a second each call has left the line without a word to its
// service, and its thread is parked or gone.
TEST_F(HostWaitsTest, CallsWhosePagesLeftFreeTheirThreadsAndSendNothing) {
    const qv::web::test::ScriptedServer silent(
        [](qv::web::test::ScriptedPeer& peer) { peer.stay_silent(); });
    const qv::test::PortHolder behind;
    auto holding =
        call_later(running_, "/api/2/associate.json?customerId=c&sessionId=s&api=https://" +
                                 silent.address() + "/clientapi/5");
    ASSERT_TRUE(silent.wait_for_connections(1));
    const std::size_t base = thread_count();
    constexpr std::size_t kPages = 40;
    {
        std::vector<std::unique_ptr<qv::web::test::LoopbackClient>> pages;
        for (std::size_t i = 0; i < kPages; ++i) {
            pages.push_back(
                std::make_unique<qv::web::test::LoopbackClient>(running_.host().plain_port()));
            pages.back()->send(
                "GET /api/2/associate.json?customerId=c&sessionId=s&api=https://"
                "127.0.0.1:" +
                std::to_string(behind.port()) + "/clientapi/5 HTTP/1.0\r\nOrigin: http://page" +
                std::to_string(i) + ".example\r\n\r\n");
        }
        ASSERT_TRUE(qv::test::eventually([&] { return thread_count() >= base + kPages; }, 10s))
            << "the calls do not wait on threads of their own";
    }
    const auto left = Clock::now();
    EXPECT_TRUE(qv::test::eventually([&] { return thread_count() <= base + 4; }, 1s))
        << thread_count() - base << " threads more than before";
    EXPECT_LT(Clock::now() - left, 1s);
    EXPECT_LT(timed(false, "/api/2/status.json", R"({"statusCode":200})"), kAtOnce);
    EXPECT_FALSE(behind.was_contacted());
    EXPECT_EQ(holding.wait_for(0s), std::future_status::timeout);
    running_.host().stop();
    ASSERT_EQ(holding.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(holding.get(), R"({"statusCode":400})");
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
