/*
 * Tests the Socket wrapper, which is plain or TLS depending on whether it gets a TLS context. A
 * plain socket rejects TLS-only calls, and a TLS socket sets a server name only for host names.
 * error_code_text formats codes, and shutdown completes, times out, or ends both directions as the
 * case requires. TlsPair builds a connected loopback pair with the Socket as server and a
 * Boost.Asio TLS stream as client on its own thread, so either side can block while the other
 * answers.
 */
#include "web/socket.hpp"

#include "web/server/tls_identity.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace qv::web {
namespace {

using boost::asio::ip::tcp;
namespace ssl = boost::asio::ssl;

TEST(SocketTest, PlainSocketRefusesTheTlsOnlyOperations) {
    boost::asio::io_context io;
    Socket socket(io);
    EXPECT_FALSE(socket.is_ssl());
    // A plain socket has no TLS connection object, so native_handle is null.
    EXPECT_EQ(socket.native_handle(), nullptr);
    // Setting a server name on a plain socket is ignored, not an error.
    EXPECT_NO_THROW(socket.set_server_name("localhost"));
    try {
        // The call throws before queuing any work; io.poll below confirms this by running no
        // handler.
        socket.async_handshake(ssl::stream_base::client, [](const boost::system::error_code&) {});
        FAIL() << "a plain socket started a handshake";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Not an SSL socket.");
    }
    EXPECT_EQ(io.poll(), 0u);  // nothing was started
}

TEST(SocketTest, TlsSocketSendsHostNamesButNoAddressAsServerName) {
    const struct {
        const char* host;
        const char* sent;  // null: no server name at all
    } cases[] = {
        {"service.example", "service.example"},
        {"localhost", "localhost"},
        {"127.0.0.1", nullptr},
        {"::1", nullptr},
        {"2001:db8::7", nullptr},
    };
    for (const auto& c : cases) {
        boost::asio::io_context io;
        ssl::context context(ssl::context::tlsv12_client);
        Socket socket(io, context);
        EXPECT_TRUE(socket.is_ssl());
        socket.set_server_name(c.host);
        // Reads back the server name set on the connection object. Null means none was set.
        const char* sent = SSL_get_servername(socket.native_handle(), TLSEXT_NAMETYPE_host_name);
        EXPECT_STREQ(sent, c.sent) << c.host;
    }
}

TEST(SocketTest, ErrorCodeTextNamesCategoryAndValueOrTheTlsReason) {
    // An error code packed the way the SSL library reports it, so the TLS case yields the
    // library's own reason text.
    const unsigned long wrong_version = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER);
    // Non-TLS codes read as category name and value; ECONNRESET is 104 on Linux, giving
    // "system:104".
    const struct {
        boost::system::error_code error;
        const char* text;
    } cases[] = {
        {{ECONNRESET, boost::system::system_category()}, "system:104"},
        {boost::asio::error::eof, "asio.misc:2"},
        {{static_cast<int>(wrong_version), boost::asio::error::get_ssl_category()},
         "error:0A00010B:SSL routines::wrong version number"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_code_text(c.error), c.text);
    }
}

// A connected pair over loopback: `server` is the Socket under test, the client
// side is driven by the test on its own thread.
// The identity must be in the context before the socket's connection object is
// made from it.
ssl::context server_context() {
    ssl::context context(ssl::context::sslv23_server);
    apply_cert(context);
    return context;
}

class TlsPair : public ::testing::Test {
protected:
    // Members are built in declaration order, so io_ and server_context_ exist before server_ uses
    // them, and client_context_ before client_.
    TlsPair() : server_context_(server_context()), server_(io_, server_context_) {
        // Port 0 lets the system pick a free port. The client connects before accept, which works
        // because the pending connection waits in the listen backlog.
        tcp::acceptor acceptor(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        client_.lowest_layer().connect(acceptor.local_endpoint());
        acceptor.accept(server_.lowest_layer());
    }

    // Runs the handshake of both sides at once.
    void handshake() {
        std::thread client([this] { client_.handshake(ssl::stream_base::client); });
        // would_block marks a handler that has not run yet, so a handshake that never completes
        // fails the assertion.
        boost::system::error_code result = boost::asio::error::would_block;
        server_.async_handshake(
            ssl::stream_base::server,
            [&result](const boost::system::error_code& error) { result = error; });
        // Runs until the server's handshake handler has run and no work remains. Meanwhile the
        // client thread blocks in its own handshake.
        io_.run();
        client.join();
        ASSERT_FALSE(result) << result.message();
    }

    boost::asio::io_context io_;
    ssl::context server_context_;
    Socket server_;
    ssl::context client_context_{ssl::context::tlsv12_client};
    ssl::stream<tcp::socket> client_{io_, client_context_};
};

TEST_F(TlsPair, ShutdownCompletesWhenThePeerAnswersItsCloseNotify) {
    handshake();
    std::thread client([this] {
        boost::system::error_code ignored;
        client_.shutdown(ignored);
    });
    boost::system::error_code error;
    // Sends close_notify and waits for the client's, which the client thread's shutdown supplies.
    server_.shutdown(error);
    client.join();
    EXPECT_FALSE(error) << error.message();
}

TEST_F(TlsPair, ShutdownGivesUpOnAPeerThatNeverAnswers) {
    handshake();
    // The client keeps its connection open and never reads or writes.
    boost::system::error_code error;
    // The server's shutdown ends with timed_out rather than blocking for good.
    server_.shutdown(error);
    EXPECT_EQ(error, boost::asio::error::timed_out);
}

TEST(SocketTest, PlainShutdownEndsBothDirections) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    Socket server(io);
    acceptor.accept(server.lowest_layer());

    boost::system::error_code error;
    // On a plain socket, shutdown ends both directions, so the client's read sees end of stream.
    server.shutdown(error);
    EXPECT_FALSE(error);
    char byte;
    boost::asio::read(client, boost::asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, boost::asio::error::eof);
}

}  // namespace
}  // namespace qv::web
