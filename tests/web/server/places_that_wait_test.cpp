// The places of the answers that wait, and who may hold them: one origin (or
// the lack of one) no more than its share, so that the pages of others still
// find room on either server; and work that is to outlive its peer (a program
// that hands a request over and goes) keeps its place until it ends.
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "web/server/deferring_handler.hpp"
#include "web/server/running_server.hpp"
#include "web/server/server_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Room = ReplyChannel::Room;
using test::DeferringHandler;
using test::logged;
using test::RunningServer;
using test::ServerPeer;
using test::wait_for_log;
using ::testing::HasSubstr;

// Far more than an answer at once takes, far less than any wait for an answer.
constexpr auto kAtOnce = 100ms;

std::string call(const std::string& path, const std::string& origin) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n";
}

// Lines logged as errors, or failures of the I/O loop.
std::size_t trouble_logged() {
    std::size_t found = 0;
    for (const std::string& line : qv::test::CapturedLog::instance().lines()) {
        found += line.rfind("200 ", 0) == 0 || line.find("Unhandled exception") != std::string::npos
                     ? 1U
                     : 0U;
    }
    return found;
}

// Calls of one server, each answered on a thread of its own. Made before the
// server, whose end releases the calls still waiting when a test fails.
class Calls {
public:
    Calls(DeferringHandler& handler, bool tls) : handler_(handler), tls_(tls) {}

    void to(unsigned short port) { port_ = port; }

    // Sends `request` and tells whether it now waits for its answer (true) or
    // was refused (false).
    bool waits(const std::string& request) {
        const std::size_t pending = handler_.pending();
        const std::size_t refused = handler_.refused();
        auto peer = std::make_shared<ServerPeer>(port_, tls_);
        answers_.push_back(
            std::async(std::launch::async, [peer, request] { return peer->exchange(request); }));
        EXPECT_TRUE(qv::test::eventually(
            [&] { return handler_.pending() > pending || handler_.refused() > refused; }, 5s));
        return handler_.refused() == refused;
    }
    // What the `n`-th call received (from 0, in the order they were sent).
    std::string answer(std::size_t n) { return answers_.at(n).get(); }

private:
    DeferringHandler& handler_;
    bool tls_;
    unsigned short port_ = 0;
    std::vector<std::future<std::string>> answers_;
};

// A page that calls from many host names at once, as a browser lets it, holds
// its share and no more: its next call is refused at once, and the calls of
// another page still wait and get their answers, on either server. Requests
// without an origin share one share. An answer frees its origin's place, and
// the server's own bound still holds over all origins.
TEST(PlacesThatWait, AnOriginHoldsNoMoreThanItsShare) {
    const std::string page = "http://h1.localhost:8080";
    const std::string other = "https://other.example";
    ServerLimits limits;
    limits.deferred = 6;
    limits.deferred_per_origin = 2;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        DeferringHandler handler;
        Calls calls(handler, tls);
        RunningServer server(handler, tls, {qv::test::free_port()}, limits);
        calls.to(server.port());
        for (const std::string& origin : {page, std::string()}) {
            SCOPED_TRACE(origin);
            EXPECT_TRUE(calls.waits(call("/later/1", origin)));
            EXPECT_TRUE(calls.waits(call("/later/2", origin)));
            const auto start = Clock::now();
            EXPECT_FALSE(calls.waits(call("/later/3", origin)));
            EXPECT_LT(Clock::now() - start, kAtOnce);
        }
        EXPECT_EQ(handler.refused_rooms(),
                  (std::vector<Room>{Room::kOriginFull, Room::kOriginFull}));

        EXPECT_TRUE(calls.waits(call("/later/other", other)));
        handler.answer_oldest("first of the page");
        EXPECT_THAT(calls.answer(0), HasSubstr("\r\n\r\nfirst of the page"));
        EXPECT_TRUE(calls.waits(call("/later/4", page)));

        // Six wait now, the server's bound: any origin is refused.
        EXPECT_TRUE(calls.waits(call("/later/other", other)));
        EXPECT_FALSE(calls.waits(call("/later/third", "https://third.example")));
        EXPECT_EQ(handler.refused_rooms().back(), Room::kServerFull);

        for (std::size_t waiting = handler.pending(); waiting > 0; --waiting) {
            handler.answer_oldest("answer");
        }
        for (const std::size_t n : {1U, 3U, 4U, 6U, 7U, 8U}) {
            EXPECT_THAT(calls.answer(n), HasSubstr("\r\n\r\nanswer")) << n;
        }
        for (const std::size_t n : {2U, 5U, 9U}) {
            EXPECT_THAT(calls.answer(n), HasSubstr("\r\n\r\nrefused")) << n;
        }
    }
}

// Work deferred to outlive its peer: a peer that stays gets its answer; one
// that closes or resets abandons nothing, and the place of its work stays
// taken until the answer comes, which then goes nowhere without a word.
TEST(PlacesThatWait, WorkThatOutlivesItsPeerKeepsItsPlaceUntilItEnds) {
    enum class Peer { kStays, kCloses, kResets };
    ServerLimits limits;
    limits.deferred = 1;
    for (const bool tls : {false, true}) {
        for (const Peer peer : {Peer::kStays, Peer::kCloses, Peer::kResets}) {
            SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") + (peer == Peer::kStays ? "stays"
                                                                   : peer == Peer::kCloses
                                                                       ? "closes"
                                                                       : "resets"));
            std::future<std::string> answer;
            DeferringHandler handler;
            Calls calls(handler, tls);
            RunningServer server(handler, tls, {qv::test::free_port()}, limits);
            calls.to(server.port());
            auto lasting = std::make_shared<ServerPeer>(server.port(), tls);
            lasting->send(call("/later/lasting", ""));
            ASSERT_TRUE(handler.wait_for_pending(1));
            const std::size_t gone = logged("the work goes on");
            const std::size_t trouble = trouble_logged();
            if (peer == Peer::kStays) {
                answer =
                    std::async(std::launch::async, [lasting] { return lasting->read_to_end(); });
            } else {
                peer == Peer::kCloses ? lasting->close() : lasting->reset();
                ASSERT_TRUE(wait_for_log("the work goes on", gone));
            }
            std::this_thread::sleep_for(200ms);
            EXPECT_FALSE(handler.abandoned(0));
            EXPECT_FALSE(calls.waits(call("/later/next", "")));

            handler.answer_oldest("the work's answer");
            if (peer == Peer::kStays) {
                EXPECT_THAT(answer.get(), HasSubstr("\r\n\r\nthe work's answer"));
            }
            EXPECT_TRUE(
                qv::test::eventually([&] { return calls.waits(call("/later/next", "")); }, 2s));
            EXPECT_EQ(trouble_logged(), trouble);
            EXPECT_FALSE(handler.abandoned(0));
            handler.answer_oldest("next");
        }
    }
}

// The server's own end still abandons such work.
TEST(PlacesThatWait, WorkThatOutlivesItsPeerEndsWithTheServer) {
    for (const bool tls : {false, true}) {
        DeferringHandler handler;
        {
            RunningServer server(handler, tls, {qv::test::free_port()});
            ServerPeer lasting(server.port(), tls);
            lasting.send(call("/later/lasting", ""));
            ASSERT_TRUE(handler.wait_for_pending(1));
            const std::size_t gone = logged("the work goes on");
            lasting.close();
            ASSERT_TRUE(wait_for_log("the work goes on", gone));
            EXPECT_FALSE(handler.abandoned(0)) << tls;
        }
        EXPECT_TRUE(handler.abandoned(0)) << tls;
    }
}

}  // namespace
}  // namespace qv::web
