// No peer can hold a local server up: silent TLS peers, idle and half-sent
// connections past the cap, peers that stall at each stage, and a process that
// ran out of descriptors. Each promise is held to a real time bound.
#include "web/server/server_limits.hpp"

#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "web/server/deferring_handler.hpp"
#include "web/server/loopback_client.hpp"
#include "web/server/running_server.hpp"
#include "web/server/server_peer.hpp"
#include "web/server/tls_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
using test::DeferringHandler;
using test::logged;
using test::LoopbackClient;
using test::RecordingHandler;
using test::RunningServer;
using test::ServerPeer;
using test::TlsPeer;
using test::wait_for_log;
using ::testing::HasSubstr;

// How long a client may wait for its answer while others misbehave: far more
// than an answer takes (milliseconds), far less than any stall they could cause.
constexpr auto kAnsweredAtOnce = 500ms;

// How long a whole TLS exchange of a new client takes.
Clock::duration timed_tls_exchange(unsigned short port, const std::string& path) {
    const auto start = Clock::now();
    TlsPeer client(port);
    EXPECT_THAT(client.exchange("GET " + path + " HTTP/1.0\r\n\r\n"), HasSubstr("\r\n\r\n" + path));
    return Clock::now() - start;
}

Clock::duration timed_plain_exchange(unsigned short port, const std::string& path) {
    const auto start = Clock::now();
    LoopbackClient client(port);
    EXPECT_THAT(client.exchange("GET " + path + " HTTP/1.0\r\n\r\n"), HasSubstr("\r\n\r\n" + path));
    return Clock::now() - start;
}

TEST(ServerLimits, SilentClientHoldsNobodyUp) {
    for (const bool tls : {false, true}) {
        RecordingHandler handler;
        RunningServer server(handler, tls, {qv::test::free_port()});
        LoopbackClient silent(server.port());  // connects, sends nothing, stays
        const auto took = tls ? timed_tls_exchange(server.port(), "/other")
                              : timed_plain_exchange(server.port(), "/other");
        EXPECT_LT(took, kAnsweredAtOnce) << (tls ? "TLS" : "plain");
    }
}

// Each peer takes its reply and then neither answers the server's closing
// message nor closes: a server that waits for them stalls everyone behind.
TEST(ServerLimits, SilentTlsPeersHoldNobodyUp) {
    RecordingHandler handler;
    RunningServer server(handler, true, {qv::test::free_port()});
    constexpr int kSilent = 5;
    std::vector<std::unique_ptr<TlsPeer>> silent(kSilent);
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kSilent; ++i) {
        threads.emplace_back([&, i] {
            silent[static_cast<std::size_t>(i)] = std::make_unique<TlsPeer>(server.port());
            const std::string request = "GET /silent HTTP/1.0\r\n\r\n";
            ++sent;
            silent[static_cast<std::size_t>(i)]->exchange(request);
        });
    }
    while (sent < kSilent) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_LT(timed_tls_exchange(server.port(), "/normal"), kAnsweredAtOnce);
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// Connections that never send a request, or stop half-way, beyond the cap: the
// oldest make room, and a new client is answered at once.
TEST(ServerLimits, IdleAndHalfSentConnectionsPastTheCapHoldNobodyUp) {
    RecordingHandler handler;
    ServerLimits limits;
    limits.connections = 32;
    RunningServer server(handler, false, {qv::test::free_port()}, limits);
    std::vector<std::unique_ptr<LoopbackClient>> holders;
    for (int i = 0; i < 3 * 32; ++i) {
        holders.push_back(std::make_unique<LoopbackClient>(server.port()));
        if (i % 2 == 1) {
            holders.back()->send("POST /half HTTP/1.1\r\nContent-Length: 100\r\n\r\nhalf");
        }
    }
    // Every holder connected; the server gets to the last of them in its own time.
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(timed_plain_exchange(server.port(), "/normal"), kAnsweredAtOnce);
    EXPECT_LT(timed_plain_exchange(server.port(), "/again"), kAnsweredAtOnce);
    // The oldest were let go to make room: they see the end of their connection.
    EXPECT_EQ(holders.front()->read_to_end(), "");
    ASSERT_EQ(handler.seen().size(), 2u);
}

// Connections that reach the cap before their requests arrive are all kept:
// room is made only when another connection is there to take it.
TEST(ServerLimits, ConnectionsAtTheCapAreKeptWhileNobodyElseWaits) {
    RecordingHandler handler;
    ServerLimits limits;
    limits.connections = 3;
    RunningServer server(handler, false, {qv::test::free_port()}, limits);
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(server.port()));
        std::this_thread::sleep_for(50ms);  // accepted on a wake-up of its own
    }
    for (auto& client : clients) {
        client->send("GET /kept HTTP/1.0\r\n\r\n");
    }
    for (auto& client : clients) {
        EXPECT_THAT(client->read_to_end(), HasSubstr("\r\n\r\n/kept"));
    }
}

// A peer that stops at one stage is cut off once that stage's limit has passed.
TEST(ServerLimits, EachStageEndsAtItsTimeLimit) {
    RecordingHandler handler;
    ServerLimits limits;
    limits.handshake = 300ms;
    limits.request = 300ms;
    for (const bool tls : {false, true}) {
        RunningServer server(handler, tls, {qv::test::free_port()}, limits);
        struct Case {
            const char* name;
            std::vector<std::string> pieces;  // sent 100 ms apart
        };
        const std::vector<Case> cases = {
            {"nothing at all", {}},
            {"half a head", {"GET /never HTTP/1.1\r\nHost: x"}},
            {"a trickle that never ends", {"G", "E", "T", " ", "/", "t", "r", "i", "c", "k"}},
        };
        for (const Case& c : cases) {
            if (tls && !c.pieces.empty()) {
                continue;  // bytes that are no TLS record end the handshake at once
            }
            const auto start = Clock::now();
            LoopbackClient peer(server.port());
            for (const std::string& piece : c.pieces) {
                peer.send(piece);
                std::this_thread::sleep_for(100ms);
            }
            peer.read_to_end();
            const auto held = Clock::now() - start;
            EXPECT_GE(held, 250ms) << c.name;
            EXPECT_LT(held, 300ms + kAnsweredAtOnce + 2s) << c.name;
        }
    }
    EXPECT_TRUE(handler.seen().empty());
}

// A reply the peer never reads is given up after its own limit.
TEST(ServerLimits, ReplyNobodyReadsIsGivenUp) {
    class LargeReply : public HttpRequestHandler {
    public:
        bool handle_request(const HttpRequest&, WebReply& reply) override {
            reply.set_content(SharedBuffer(std::string(64 * 1024 * 1024, 'r')));
            return true;
        }
    } handler;
    ServerLimits limits;
    limits.reply = 300ms;
    RunningServer server(handler, false, {qv::test::free_port()}, limits);
    LoopbackClient reader_that_never_reads(server.port());
    reader_that_never_reads.send("GET /large HTTP/1.0\r\n\r\n");
    std::this_thread::sleep_for(1500ms);
    // Given up, the connection's end (or reset) follows the part of the reply
    // the socket buffers held.
    const std::string taken = reader_that_never_reads.read_to_end();
    EXPECT_LT(taken.size(), 64u * 1024 * 1024);
}

// Clients that hold calls open by the hundred, past the connection cap, from
// twenty origins: the answers that may wait are bounded, those beyond it are
// answered at once, and a request answered at once still finds its place at
// once.
TEST(ServerLimits, HundredsOfWaitingCallsLeaveRoomForAnswersAtOnce) {
    constexpr std::size_t kHolders = 300;
    const ServerLimits limits;
    ASSERT_LT(limits.deferred, limits.connections);
    ASSERT_GT(kHolders, limits.connections);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        // Before the server, whose end releases their threads when the test fails.
        std::vector<std::unique_ptr<ServerPeer>> holders;
        std::future<void> held;
        std::vector<std::future<std::string>> quick;
        DeferringHandler handler;
        RunningServer server(handler, tls, {qv::test::free_port()}, limits);
        const unsigned short port = server.port();
        held = std::async(std::launch::async, [&holders, port, tls] {
            for (std::size_t i = 0; i < kHolders; ++i) {
                holders.push_back(std::make_unique<ServerPeer>(port, tls));
                holders.back()->send("GET /later/" + std::to_string(i) +
                                     " HTTP/1.0\r\nOrigin: http://h" + std::to_string(i % 20) +
                                     ".localhost\r\n\r\n");
            }
        });
        ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
        held.get();
        ASSERT_TRUE(handler.wait_for_pending(limits.deferred));
        // The holders keep their connections; those refused were answered.
        EXPECT_TRUE(qv::test::eventually(
            [&] { return handler.pending() + handler.refused() == kHolders; }, 10s));
        EXPECT_EQ(handler.pending(), limits.deferred);
        EXPECT_EQ(handler.refused(), kHolders - limits.deferred);

        for (int i = 0; i < 3; ++i) {
            const auto start = Clock::now();
            quick.push_back(std::async(std::launch::async, [port, tls] {
                return ServerPeer(port, tls).exchange("GET /status HTTP/1.0\r\n\r\n");
            }));
            ASSERT_EQ(quick.back().wait_for(kAnsweredAtOnce), std::future_status::ready);
            EXPECT_LT(Clock::now() - start, kAnsweredAtOnce);
            EXPECT_THAT(quick.back().get(), HasSubstr("\r\n\r\n/status"));
        }
    }
}

// Fills every free descriptor of the process until released.
class DescriptorExhaustion {
public:
    DescriptorExhaustion() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // A small limit, so that filling it takes few descriptors.
        rlimit lowered = saved_;
        lowered.rlim_cur = 0;
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
             fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
            lowered.rlim_cur = static_cast<rlim_t>(fd) + 64;
            ::close(fd);
            break;
        }
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
             fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
            held_.push_back(fd);
        }
    }
    ~DescriptorExhaustion() { release(); }

    void release() {
        for (const int fd : held_) {
            ::close(fd);
        }
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

TEST(ServerLimits, ServingResumesWhenDescriptorsComeBack) {
    RecordingHandler handler;
    RunningServer server(handler, false, {qv::test::free_port()});
    // The sanitizers check a type the first time they meet it by making a pipe,
    // which a process without descriptors cannot: the failing accept's path is
    // walked once before, with a failure that needs no exhaustion.
    ASSERT_TRUE(test::fail_accepting_once(server.port()));

    LoopbackClient waiting;  // its socket exists before the descriptors run out
    const std::size_t failures = logged("system:24");
    {
        DescriptorExhaustion exhausted;
        ASSERT_EQ(waiting.connect(server.port()), 0);
        waiting.send("GET /after HTTP/1.0\r\n\r\n");
        // The server cannot accept it ("Too many open files") and keeps trying.
        EXPECT_TRUE(wait_for_log("system:24", failures));
        exhausted.release();
    }
    const auto released = Clock::now();
    EXPECT_THAT(waiting.read_to_end(), HasSubstr("\r\n\r\n/after"));
    EXPECT_LT(Clock::now() - released, kAnsweredAtOnce);
}

}  // namespace
}  // namespace qv::web
