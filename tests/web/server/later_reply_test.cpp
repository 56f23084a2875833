// Requests whose handler answers later, from another thread: the server goes
// on serving others meanwhile, no stage limit cuts the waiting connection, it
// still counts against the cap, and an answer that never comes, fails or comes
// after the server went ends only its own connection. A peer that leaves
// meanwhile abandons the work for it and frees its place. And CORS
// preflights, which the server answers itself without running anything.
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "web/server/deferring_handler.hpp"
#include "web/server/expected_reply.hpp"
#include "web/server/loopback_client.hpp"
#include "web/server/running_server.hpp"
#include "web/server/server_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::DeferringHandler;
using test::logged;
using test::LoopbackClient;
using test::RecordingHandler;
using test::RunningServer;
using test::ServerPeer;
using test::wait_for_log;
using ::testing::HasSubstr;

// Far more than an answer at once takes, far less than any wait behind another
// request.
constexpr auto kAtOnce = 100ms;

// What one client receives for `request`, read on a thread of its own.
std::future<std::string> exchange_later(unsigned short port, bool tls, const std::string& request) {
    auto peer = std::make_shared<ServerPeer>(port, tls);
    return std::async(std::launch::async, [peer, request] { return peer->exchange(request); });
}

// The same, with the connection made on that thread too: a server that does
// not accept holds only that thread.
std::future<std::string> connect_and_exchange_later(unsigned short port, bool tls,
                                                    const std::string& request) {
    return std::async(std::launch::async,
                      [port, tls, request] { return ServerPeer(port, tls).exchange(request); });
}

std::string exchange(unsigned short port, bool tls, const std::string& request) {
    return ServerPeer(port, tls).exchange(request);
}

// Lines logged above the level of information, or failures of the I/O loop.
std::size_t trouble_logged() {
    std::size_t found = 0;
    for (const std::string& line : qv::test::CapturedLog::instance().lines()) {
        found += line.rfind("400 ", 0) != 0 || line.find("Unhandled exception") != std::string::npos
                     ? 1U
                     : 0U;
    }
    return found;
}

Clock::duration timed_exchange(unsigned short port, bool tls, const std::string& path) {
    const auto start = Clock::now();
    const std::string answer = exchange(port, tls, "GET " + path + " HTTP/1.0\r\n\r\n");
    const auto took = Clock::now() - start;
    EXPECT_THAT(answer, HasSubstr("\r\n\r\n" + path));
    return took;
}

TEST(LaterReply, OthersAreAnsweredMeanwhileAndNoStageLimitCutsTheWait) {
    ServerLimits limits;
    limits.request = 200ms;
    limits.reply = 200ms;
    for (const bool tls : {false, true}) {
        DeferringHandler handler;
        RunningServer server(handler, tls, {qv::test::free_port()}, limits);
        auto first = exchange_later(server.port(), tls, "GET /later/1.json HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(handler.wait_for_pending(1));
        auto second = exchange_later(server.port(), tls, "GET /later/2 HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(handler.wait_for_pending(2));
        for (int i = 0; i < 3; ++i) {
            EXPECT_LT(timed_exchange(server.port(), tls, "/quick"), kAtOnce) << tls;
        }
        // Past every stage's limit and several sweeps.
        std::this_thread::sleep_for(800ms);
        handler.answer_oldest("{\"late\":1}");
        handler.answer_oldest("late too");
        EXPECT_EQ(first.get(),
                  "HTTP/1.0 200 OK\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
                  "Content-Length: 10\r\nContent-Type: application/json\r\n"
                  "Access-Control-Allow-Headers: *\r\nAccess-Control-Allow-Methods: *\r\n"
                  "Access-Control-Allow-Origin: *\r\n\r\n{\"late\":1}")
            << tls;
        EXPECT_THAT(second.get(), HasSubstr("\r\n\r\nlate too")) << tls;
    }
}

TEST(LaterReply, WaitingConnectionsCountAgainstTheCap) {
    DeferringHandler handler;
    ServerLimits limits;
    limits.connections = 2;
    RunningServer server(handler, false, {qv::test::free_port()}, limits);
    auto first = exchange_later(server.port(), false, "GET /later/1 HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(handler.wait_for_pending(1));
    auto second = exchange_later(server.port(), false, "GET /later/2 HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(handler.wait_for_pending(2));
    // Neither waiting connection is let go to make room: the third waits.
    auto third = exchange_later(server.port(), false, "GET /third HTTP/1.0\r\n\r\n");
    EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout);
    handler.answer_oldest("one");
    EXPECT_THAT(first.get(), HasSubstr("\r\n\r\none"));
    EXPECT_EQ(third.wait_for(5s), std::future_status::ready);
    EXPECT_THAT(third.get(), HasSubstr("\r\n\r\n/third"));
    handler.answer_oldest("two");
    EXPECT_THAT(second.get(), HasSubstr("\r\n\r\ntwo"));
}

TEST(LaterReply, AnswerThatNeverComesOrFailsEndsOnlyItsConnection) {
    DeferringHandler handler;
    RunningServer server(handler, false, {qv::test::free_port()});
    const std::size_t unanswered = logged("left the request unanswered");
    EXPECT_EQ(LoopbackClient(server.port()).exchange("GET /drop HTTP/1.0\r\n\r\n"), "");
    EXPECT_TRUE(wait_for_log("left the request unanswered", unanswered));

    const std::size_t failures = logged("work failed");
    auto failing = exchange_later(server.port(), false, "GET /later/x HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(handler.wait_for_pending(1));
    handler.fail_oldest();
    EXPECT_EQ(failing.get(), "");
    EXPECT_TRUE(wait_for_log("work failed", failures));
    EXPECT_LT(timed_exchange(server.port(), false, "/after"), kAtOnce);
}

// Stopping the server abandons the work still to come at once, not only when
// the server goes; its answer is dropped.
TEST(LaterReply, StoppedServerAbandonsTheWorkStillToComeAndDropsItsAnswer) {
    DeferringHandler handler;
    std::future<std::string> waiting;
    {
        WebServer server(handler, false, {qv::test::free_port()});
        server.initialize();
        server.start_threads();
        waiting = exchange_later(server.port(), false, "GET /later HTTP/1.0\r\n\r\n");
        const bool deferred = handler.wait_for_pending(1);
        server.stop();
        server.join();
        ASSERT_TRUE(deferred);
        EXPECT_TRUE(handler.abandoned(0));
    }
    EXPECT_EQ(waiting.get(), "");
    handler.answer_oldest("too late");
}

// The program's exit ends the calls first, each answered, then the servers:
// an answer given just before the stop still reaches its page, while a call
// still unanswered is let go, and the stop waits for no page: not even for one
// that does not read the reply it was given, whose stage has seconds left.
TEST(LaterReply, AnswerGivenBeforeTheStopStillLeaves) {
    ServerLimits limits;
    limits.reply = 10s;
    // Far more than the socket buffers of a peer that does not read take.
    const std::string large(16 * 1024 * 1024, 'r');
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        DeferringHandler handler;
        WebServer server(handler, tls, {qv::test::free_port()}, limits);
        server.initialize();
        server.start_threads();
        auto answered = exchange_later(server.port(), tls, "GET /later/answered HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(handler.wait_for_pending(1));
        ServerPeer not_reading(server.port(), tls);
        not_reading.send("GET /later/unread HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(handler.wait_for_pending(2));
        auto unanswered = exchange_later(server.port(), tls, "GET /later/left HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(handler.wait_for_pending(3));
        handler.answer_oldest("in time");
        handler.answer_oldest(large);
        const auto start = std::chrono::steady_clock::now();
        server.stop();
        server.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_NE(answered.get().find("\r\n\r\nin time"), std::string::npos);
        EXPECT_EQ(unanswered.get(), "");
    }
}

// A page that gives up its call closes its connection (a browser ends the
// stream, a killed process leaves a reset): the work for it is abandoned at
// once and its place is free for the next request, also at the cap. The answer
// that comes after is dropped without a word.
TEST(LaterReply, PeerThatLeavesAbandonsItsWorkAndFreesItsPlace) {
    enum class Leave { kClose, kReset };
    ServerLimits limits;
    limits.connections = 2;
    for (const bool tls : {false, true}) {
        for (const Leave leave : {Leave::kClose, Leave::kReset}) {
            SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") +
                         (leave == Leave::kClose ? "closed" : "reset"));
            // Before the server, whose end releases them when the test fails.
            std::future<std::string> staying;
            std::future<std::string> next;
            DeferringHandler handler;
            RunningServer server(handler, tls, {qv::test::free_port()}, limits);
            ServerPeer leaving(server.port(), tls);
            leaving.send("GET /later/leaving HTTP/1.0\r\n\r\n");
            ASSERT_TRUE(handler.wait_for_pending(1));
            staying = exchange_later(server.port(), tls, "GET /later/staying HTTP/1.0\r\n\r\n");
            ASSERT_TRUE(handler.wait_for_pending(2));
            const std::size_t trouble = trouble_logged();

            const auto left = Clock::now();
            leave == Leave::kClose ? leaving.close() : leaving.reset();
            EXPECT_TRUE(qv::test::eventually([&] { return handler.abandoned(0); }, 1s));
            EXPECT_LT(Clock::now() - left, 1s);
            next = connect_and_exchange_later(server.port(), tls, "GET /next HTTP/1.0\r\n\r\n");
            ASSERT_EQ(next.wait_for(1s), std::future_status::ready);
            EXPECT_THAT(next.get(), HasSubstr("\r\n\r\n/next"));

            handler.answer_oldest("too late");
            handler.answer_oldest("in time");
            EXPECT_THAT(staying.get(), HasSubstr("\r\n\r\nin time"));
            EXPECT_FALSE(handler.abandoned(1));
            EXPECT_EQ(trouble_logged(), trouble);
        }
    }
}

// Whatever a peer that stays sends while its answer is computed (requests it
// pipelines, bytes far beyond the read buffer) is read and dropped: it is no
// leaving, and the answer reaches it unchanged.
TEST(LaterReply, PeerThatStaysIsAnsweredWhateverItSendsMeanwhile) {
    for (const bool tls : {false, true}) {
        std::future<std::string> answer;
        DeferringHandler handler;
        RunningServer server(handler, tls, {qv::test::free_port()});
        auto peer = std::make_shared<ServerPeer>(server.port(), tls);
        peer->send("GET /later/staying.json HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(handler.wait_for_pending(1));
        peer->send("GET /second HTTP/1.0\r\n\r\n" + std::string(4 * 1024 * 1024, 'j'));
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(handler.abandoned(0)) << tls;
        answer = std::async(std::launch::async, [peer] { return peer->read_to_end(); });
        handler.answer_oldest("{}");
        EXPECT_EQ(answer.get(), test::kExpectedJsonReply) << tls;
        EXPECT_FALSE(handler.abandoned(0)) << tls;
    }
}

// A handler that defers although the server said no more may wait holds no
// place the cap needs: its connection makes room like an idle one, and the
// work for it is abandoned.
TEST(LaterReply, AnswerDeferredBeyondTheBoundMakesRoomAtTheCap) {
    ServerLimits limits;
    limits.connections = 2;
    limits.deferred = 1;
    std::future<std::string> within;
    std::future<std::string> beyond;
    std::future<std::string> next;
    DeferringHandler handler(DeferringHandler::Bound::kIgnored);
    RunningServer server(handler, false, {qv::test::free_port()}, limits);
    within = exchange_later(server.port(), false, "GET /later/within HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(handler.wait_for_pending(1));
    beyond = exchange_later(server.port(), false, "GET /later/beyond HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(handler.wait_for_pending(2));
    next = exchange_later(server.port(), false, "GET /next HTTP/1.0\r\n\r\n");
    ASSERT_EQ(next.wait_for(1s), std::future_status::ready);
    EXPECT_THAT(next.get(), HasSubstr("\r\n\r\n/next"));
    EXPECT_EQ(beyond.get(), "");
    EXPECT_TRUE(handler.abandoned(1));
    EXPECT_FALSE(handler.abandoned(0));
    handler.answer_oldest("within");
    EXPECT_THAT(within.get(), HasSubstr("\r\n\r\nwithin"));
}

TEST(Preflight, IsAnsweredWithTheRepliesHeadersAndRunsNothing) {
    const std::string preflight_headers =
        "Origin: http://page.example\r\nAccess-Control-Request-Method: POST\r\n"
        "Access-Control-Request-Headers: content-type\r\n\r\n";
    struct Case {
        std::string request;
        std::string content_type;
    };
    const std::vector<Case> cases = {
        {"OPTIONS /api/2/associate.json?api=x HTTP/1.1\r\n" + preflight_headers,
         "application/json"},
        {"OPTIONS /api/2/task.jsonp HTTP/1.1\r\n" + preflight_headers, "text/javascript"},
        {"OPTIONS / HTTP/1.0\r\n" + preflight_headers, "text/plain"},
    };
    for (const bool tls : {false, true}) {
        RecordingHandler handler;
        RunningServer server(handler, tls, {qv::test::free_port()});
        for (const Case& c : cases) {
            EXPECT_EQ(exchange(server.port(), tls, c.request),
                      "HTTP/1.0 200 OK\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
                      "Content-Length: 0\r\nContent-Type: " +
                          c.content_type +
                          "\r\nAccess-Control-Allow-Headers: *\r\n"
                          "Access-Control-Allow-Methods: *\r\nAccess-Control-Allow-Origin: *\r\n"
                          "\r\n")
                << c.request;
        }
        EXPECT_TRUE(handler.seen().empty()) << tls;
        // An OPTIONS request that is no preflight goes to the handler as before.
        EXPECT_THAT(exchange(server.port(), tls, "OPTIONS /plain HTTP/1.0\r\n\r\n"),
                    HasSubstr("\r\n\r\n/plain"));
        ASSERT_EQ(handler.seen().size(), 1u);
        EXPECT_EQ(handler.seen()[0].method, "OPTIONS");
    }
}

}  // namespace
}  // namespace qv::web
