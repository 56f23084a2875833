/*
 * Exercises ProxyChannel, which reads and writes a connected TCP socket under a deadline and an
 * optional stop token. Each test starts a ScriptedServer whose script plays the peer, connects the
 * fixture's socket to it and wraps that socket in a channel. Reads gather bytes across separate
 * sends until the count is met, and return a short count with eof when the peer closes. They end
 * with a connect_timeout or cancelled failure, caught by failure_of, when the deadline passes or a
 * stop is requested.
 */
#include "web/proxy/proxy_channel.hpp"

#include "web/client/client_failure.hpp"
#include "web/peers/scripted_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

namespace qv::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::failure_of;
using test::ScriptedPeer;
using test::ScriptedServer;

class ProxyChannelTest : public ::testing::Test {
protected:
    void connect(const ScriptedServer& server) {
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    }

    boost::asio::io_context io_;
    // Declared after io_ so that io_ is already built when the socket is constructed from it.
    boost::asio::ip::tcp::socket socket_{io_};
};

TEST_F(ProxyChannelTest, ReadTakesExactlyTheBytesAskedForWhateverPiecesTheyComeIn) {
    ScriptedServer server([](ScriptedPeer& peer) {
        peer.receive(4);
        peer.send("ab");
        peer.send("cdef");
        peer.stay_silent();
    });
    connect(server);
    {
        // The inner scope destroys the channel before the final check, and that destruction is
        // what has to restore the socket's mode.
        ProxyChannel channel(socket_, Clock::now() + 30s, resolve_with_system);
        boost::system::error_code error;
        channel.write("ping", 4, error);
        EXPECT_FALSE(error);
        char reply[5] = {};
        // The peer sends six bytes in two pieces; asking for five returns 5 and "abcde", leaving
        // the last byte unread.
        EXPECT_EQ(channel.read(reply, 5, error), 5u);
        EXPECT_FALSE(error);
        EXPECT_EQ(std::string(reply, 5), "abcde");
    }
    // The socket goes back to the blocking mode it had.
    EXPECT_FALSE(socket_.non_blocking());
}

TEST_F(ProxyChannelTest, EndOfStreamBeforeTheBytesIsEof) {
    ScriptedServer server([](ScriptedPeer& peer) { peer.send("ab"); });
    connect(server);
    ProxyChannel channel(socket_, Clock::now() + 30s, resolve_with_system);
    boost::system::error_code error;
    char reply[4] = {};
    // The script ends after two bytes and closes the connection, so the read returns 2 with eof
    // instead of waiting for four.
    EXPECT_EQ(channel.read(reply, 4, error), 2u);
    EXPECT_EQ(error, boost::asio::error::eof);
}

TEST_F(ProxyChannelTest, SilentPeerEndsTheReadAtTheDeadline) {
    ScriptedServer server([](ScriptedPeer& peer) { peer.stay_silent(); });
    connect(server);
    const auto start = Clock::now();
    ProxyChannel channel(socket_, start + 200ms, resolve_with_system);
    char byte = 0;
    boost::system::error_code error;
    EXPECT_EQ(failure_of([&] { channel.read(&byte, 1, error); }), "connect_timeout");
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(ProxyChannelTest, StopFromAnotherThreadEndsTheWaitOnASilentPeer) {
    ScriptedServer server([](ScriptedPeer& peer) { peer.stay_silent(); });
    connect(server);
    std::stop_source stop;
    const auto start = Clock::now();
    // The 30-second deadline is far off, so only the stop request can end the read within the
    // 2-second bound checked below.
    ProxyChannel channel(socket_, start + 30s, resolve_with_system, stop.get_token());
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    char byte = 0;
    boost::system::error_code error;
    EXPECT_EQ(failure_of([&] { channel.read(&byte, 1, error); }), "cancelled");
    const auto waited = Clock::now() - start;
    stopper.join();
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 2s);
    // Stopped, nothing more goes out either.
    EXPECT_EQ(failure_of([&] { channel.write("x", 1, error); }), "cancelled");
}

}  // namespace
}  // namespace qv::web
