// The places of the answers that wait, and who may hold them: one site (or
// the lack of one) no more than its share, so that the pages of others still
// find room on either server; and work that is to outlive its peer (a program
// that hands a request over and goes) keeps a place until it ends, apart from
// the callers that wait once its peer has gone.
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

// A GET with the headers given, each a whole line.
std::string call(const std::string& path, const std::string& headers = {}) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

std::string origin(const std::string& text) {
    return "Origin: " + text + "\r\n";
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

// A site whose pages call from many host names, schemes and ports at once,
// as a browser lets them, holds its share and no more: its next call is
// refused at once, and the calls of another site still wait and get their
// answers, on either server. A request without an Origin counts with the site
// of its Referer; those with no site (neither header, or none that names a
// host) share one share; a share the handler names is apart from the page's.
// An answer frees its share's place, and the server's own bound still holds
// over all shares.
TEST(PlacesThatWait, ASiteHoldsNoMoreThanItsShare) {
    const std::string page = origin("http://h1.page.test:8080");
    const std::string other = origin("https://other.example");
    const std::vector<std::vector<std::string>> shares = {
        {page, origin("https://h2.page.test"), "Referer: http://page.test:81/frame\r\n"},
        {"", origin("not a URL"), "Referer: about:blank\r\n"},
        {page + "Share: handed over\r\n", page + "Share: handed over\r\n",
         origin("https://other.page.test") + "Share: handed over\r\n"},
    };
    ServerLimits limits;
    limits.deferred = 8;
    limits.deferred_per_share = 2;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        DeferringHandler handler;
        Calls calls(handler, tls);
        RunningServer server(handler, tls, {qv::test::free_port()}, limits);
        calls.to(server.port());
        for (const std::vector<std::string>& share : shares) {
            SCOPED_TRACE(share.front());
            EXPECT_TRUE(calls.waits(call("/later/1", share[0])));
            EXPECT_TRUE(calls.waits(call("/later/2", share[1])));
            const auto start = Clock::now();
            EXPECT_FALSE(calls.waits(call("/later/3", share[2])));
            EXPECT_LT(Clock::now() - start, kAtOnce);
        }
        EXPECT_EQ(handler.refused_rooms(), std::vector<Room>(3, Room::kShareFull));

        EXPECT_TRUE(calls.waits(call("/later/other", other)));
        handler.answer_oldest("first of the page");
        EXPECT_THAT(calls.answer(0), HasSubstr("\r\n\r\nfirst of the page"));
        EXPECT_TRUE(calls.waits(call("/later/4", origin("https://page.test"))));

        // Eight wait now, the server's bound: any site is refused.
        EXPECT_TRUE(calls.waits(call("/later/other", other)));
        EXPECT_FALSE(calls.waits(call("/later/third", origin("https://third.example"))));
        EXPECT_EQ(handler.refused_rooms().back(), Room::kServerFull);

        for (std::size_t waiting = handler.pending(); waiting > 0; --waiting) {
            handler.answer_oldest("answer");
        }
        for (const std::size_t n : {1U, 3U, 4U, 6U, 7U, 9U, 10U, 11U}) {
            EXPECT_THAT(calls.answer(n), HasSubstr("\r\n\r\nanswer")) << n;
        }
        for (const std::size_t n : {2U, 5U, 8U, 12U}) {
            EXPECT_THAT(calls.answer(n), HasSubstr("\r\n\r\nrefused")) << n;
        }
    }
}

// Work deferred to outlive its peer: a peer that stays gets its answer and
// holds its place among those that wait; one that closes or resets abandons
// nothing, and its work moves to a place apart from the callers that wait
// while there is one, or else keeps its own. New such work finds no room
// while the places apart are all taken, and is refused at once. Either place
// is freed when the answer comes, which then goes nowhere without a word.
TEST(PlacesThatWait, WorkThatOutlivesItsPeerHoldsAPlaceApartUntilItEnds) {
    enum class Peer { kStays, kCloses, kResets };
    struct Case {
        Peer peer;
        std::size_t lasting;  // the server lets as many wait, and has one place apart
        const char* name;
    };
    const Case cases[] = {
        {Peer::kStays, 1, "stays"},
        {Peer::kCloses, 1, "closes"},
        {Peer::kResets, 1, "resets"},
        {Peer::kCloses, 2, "two close, one place apart"},
    };
    for (const bool tls : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") + c.name);
            ServerLimits limits;
            limits.deferred = c.lasting;
            limits.beyond_peer = 1;
            std::future<std::string> answer;
            DeferringHandler handler;
            Calls calls(handler, tls);
            RunningServer server(handler, tls, {qv::test::free_port()}, limits);
            calls.to(server.port());
            std::vector<std::shared_ptr<ServerPeer>> lasting;
            for (std::size_t i = 0; i < c.lasting; ++i) {
                lasting.push_back(std::make_shared<ServerPeer>(server.port(), tls));
                lasting.back()->send(call("/later/lasting"));
                ASSERT_TRUE(handler.wait_for_pending(i + 1));
            }
            const std::size_t trouble = trouble_logged();
            if (c.peer == Peer::kStays) {
                answer = std::async(std::launch::async,
                                    [peer = lasting[0]] { return peer->read_to_end(); });
            } else {
                for (const auto& peer : lasting) {
                    const std::size_t gone = logged("the work goes on");
                    c.peer == Peer::kCloses ? peer->close() : peer->reset();
                    ASSERT_TRUE(wait_for_log("the work goes on", gone));
                }
            }
            std::this_thread::sleep_for(200ms);
            EXPECT_FALSE(handler.abandoned(0));
            // The one place of the work that left is apart; a second keeps its own.
            const bool others_wait = c.peer != Peer::kStays;
            EXPECT_EQ(calls.waits(call("/later/next")), others_wait);
            if (others_wait) {
                EXPECT_FALSE(calls.waits(call("/later/next/2")));
            }
            EXPECT_EQ(handler.refused_rooms().back(), Room::kServerFull);
            const auto start = Clock::now();
            EXPECT_FALSE(calls.waits(call("/later/lasting/more")));
            EXPECT_LT(Clock::now() - start, kAtOnce);
            EXPECT_EQ(handler.refused_rooms().back(),
                      others_wait ? Room::kBeyondPeerFull : Room::kServerFull);

            for (std::size_t i = 0; i < c.lasting; ++i) {
                handler.answer_oldest("the work's answer");
            }
            if (c.peer == Peer::kStays) {
                EXPECT_THAT(answer.get(), HasSubstr("\r\n\r\nthe work's answer"));
            } else {
                handler.answer_oldest("next");
                EXPECT_THAT(calls.answer(0), HasSubstr("\r\n\r\nnext"));
            }
            EXPECT_TRUE(qv::test::eventually(
                [&] { return calls.waits(call("/later/lasting/again")); }, 2s));
            EXPECT_EQ(trouble_logged(), trouble);
            for (std::size_t i = 0; i < c.lasting; ++i) {
                EXPECT_FALSE(handler.abandoned(i));
            }
            handler.answer_oldest("again");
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
            lasting.send(call("/later/lasting"));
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
