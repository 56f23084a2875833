// Requests whose handler answers later, from another thread: the server goes
// on serving others meanwhile, no stage limit cuts the waiting connection, it
// still counts against the cap, and an answer that never comes, fails or comes
// after the server went ends only its own connection. And CORS preflights,
// which the server answers itself without running anything.
#include "support/free_port.hpp"
#include "web/server/loopback_client.hpp"
#include "web/server/running_server.hpp"
#include "web/server/tls_peer.hpp"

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
using test::logged;
using test::LoopbackClient;
using test::RecordingHandler;
using test::RunningServer;
using test::TlsPeer;
using test::wait_for_log;
using ::testing::HasSubstr;

// Far more than an answer at once takes, far less than any wait behind another
// request.
constexpr auto kAtOnce = 100ms;

// Answers "/later..." later, when the test says so; "/drop" is deferred and
// then forgotten; anything else at once with its path.
class DeferringHandler : public HttpRequestHandler {
public:
    bool handle_request(const HttpRequest& request, WebReply& reply) override {
        reply.set_uri(request.uri());
        reply.set_content(SharedBuffer(request.uri().path()));
        return true;
    }

    void start_request(const HttpRequest& request, WebReply& reply,
                       ReplyChannel& channel) override {
        const std::string path = request.uri().path();
        if (path == "/drop") {
            channel.defer();
            return;
        }
        if (path.rfind("/later", 0) != 0) {
            handle_request(request, reply);
            return;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back({request.uri(), channel.defer()});
    }

    std::size_t pending() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return pending_.size();
    }
    // Waits until `count` requests wait for their answer; false after 10 s.
    bool wait_for_pending(std::size_t count) {
        const auto deadline = Clock::now() + 10s;
        while (pending() < count) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Answers the oldest waiting request, from a thread of its own, with
    // `content`, or makes it fail.
    void answer_oldest(const std::string& content) {
        const Pending oldest = take_oldest();
        std::thread([oldest, content] {
            WebReply reply;
            reply.set_uri(oldest.uri);
            reply.set_content(SharedBuffer(content));
            oldest.later.answer(reply);
        }).join();
    }
    void fail_oldest() {
        take_oldest().later.fail(std::make_exception_ptr(std::runtime_error("work failed")));
    }

private:
    struct Pending {
        Uri uri;
        LaterReply later;
    };
    Pending take_oldest() {
        const std::lock_guard<std::mutex> lock(mutex_);
        Pending oldest = pending_.front();
        pending_.erase(pending_.begin());
        return oldest;
    }

    std::mutex mutex_;
    std::vector<Pending> pending_;
};

// What one client receives for `request`, read on a thread of its own.
std::future<std::string> exchange_later(unsigned short port, bool tls, const std::string& request) {
    if (tls) {
        auto peer = std::make_shared<TlsPeer>(port);
        return std::async(std::launch::async, [peer, request] { return peer->exchange(request); });
    }
    auto peer = std::make_shared<LoopbackClient>(port);
    return std::async(std::launch::async, [peer, request] { return peer->exchange(request); });
}

std::string exchange(unsigned short port, bool tls, const std::string& request) {
    return tls ? TlsPeer(port).exchange(request) : LoopbackClient(port).exchange(request);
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

TEST(LaterReply, AnswerAfterTheServerWentIsDropped) {
    DeferringHandler handler;
    std::future<std::string> waiting;
    {
        RunningServer server(handler, false, {qv::test::free_port()});
        waiting = exchange_later(server.port(), false, "GET /later HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(handler.wait_for_pending(1));
    }
    EXPECT_EQ(waiting.get(), "");
    handler.answer_oldest("too late");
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
