/*
 * Runs WebServer over real loopback sockets, plain and TLS, and checks its replies with curl,
 * openssl s_client and in-process clients. RunningServer starts a server on the first free
 * candidate port. RecordingHandler records each request, and, as the expected replies show,
 * answers with the request's target as body. Some tests build WebServer directly to drive
 * initialize, start_threads, stop and join in that order. Log-line counts taken before and after
 * an exchange tie each failure to the request that caused it.
 */
#include "web/server/web_server.hpp"

#include "support/free_port.hpp"
#include "support/peer_process.hpp"
#include "web/errors.hpp"
#include "web/http/http_parser.hpp"
#include "web/http/http_request.hpp"
#include "web/server/expected_reply.hpp"
#include "web/server/loopback_client.hpp"
#include "web/server/running_server.hpp"
#include "web/server/server_peer.hpp"
#include "web/server/web_reply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/exception/get_error_info.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::web {
namespace {

using test::kRootCertificate;
using test::logged;
using test::LoopbackClient;
using test::RecordingHandler;
using test::RunningServer;
using test::url;
using test::wait_for_log;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::kExpectedJsonReply;

TEST(WebServerTest, CurlReceivesTheFixedStatusLineSevenHeadersAndBody) {
    // Each mode gets its own server and handler, so the two requests checked below are this mode's
    // two hosts.
    for (const bool tls : {false, true}) {
        RecordingHandler handler;
        RunningServer server(handler, tls, {qv::test::free_port()});
        // Over TLS curl trusts only the test root: the server must send the
        // intermediate, and its certificate must name both loopback spellings.
        for (const char* host : {"127.0.0.1", "localhost"}) {
            // curl -i prints the status line and headers too, so its whole output must equal the
            // expected reply byte for byte.
            const auto result = qv::test::run_peer(
                {"curl", "-s", "-S", "-i", "--max-time", "20", "--cacert", kRootCertificate,
                 url(tls, host, server.port(), "/api/1/x.json?customerId=7")});
            ASSERT_EQ(result.exit_code, 0) << result.output;
            EXPECT_EQ(result.output, kExpectedJsonReply) << (tls ? "TLS " : "plain ") << host;
        }
        // One request per host, two in all, both with the same target.
        ASSERT_EQ(handler.seen().size(), 2u);
        EXPECT_EQ(handler.seen()[0].method, "GET");
        EXPECT_EQ(handler.seen()[0].target, "/api/1/x.json?customerId=7");
    }
}

TEST(WebServerTest, TlsServerSendsItsCertificateAndTheIntermediate) {
    RecordingHandler handler;
    RunningServer server(handler, true, {qv::test::free_port()});
    // -ign_eof keeps s_client connected after its input ends, so the server's reply appears after
    // the certificate chain.
    const auto result = qv::test::run_peer(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()),
         "-servername", "localhost", "-showcerts", "-CAfile", kRootCertificate,
         "-verify_return_error", "-ign_eof"},
        "GET /index.html HTTP/1.0\r\n\r\n");
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_THAT(result.output, HasSubstr(" 0 s:O = Tevrin, CN = localhost"));
    EXPECT_THAT(result.output, HasSubstr(" 1 s:O = Tevrin, CN = Tevrin Local Intermediate"));
    std::size_t certificates = 0;
    // ++at steps past each match so find moves on to the next. Exactly two PEM blocks means the
    // leaf and the intermediate, with no root.
    for (std::size_t at = 0;
         (at = result.output.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) {
        ++certificates;
    }
    EXPECT_EQ(certificates, 2u);
    EXPECT_THAT(result.output, HasSubstr("Verify return code: 0 (ok)"));
    EXPECT_THAT(result.output, HasSubstr("HTTP/1.0 200 OK\r\n"));
    EXPECT_THAT(result.output, HasSubstr("Content-Type: text/html\r\n"));
    // The handler echoes the target as body, and ".html" yields text/html.
    EXPECT_THAT(result.output, HasSubstr("\r\n\r\n/index.html"));
}

TEST(WebServerTest, BindsTheFirstCandidatePortNoOtherSocketHolds) {
    for (const bool tls : {false, true}) {
        RecordingHandler handler;
        // taken holds the first candidate port, so the server must skip it and bind the second.
        qv::test::PortHolder taken;
        const unsigned short free = qv::test::free_port();
        RunningServer server(handler, tls, {taken.port(), free});
        EXPECT_EQ(server.port(), free);
        const auto result =
            qv::test::run_peer({"curl", "-s", "-S", "--max-time", "20", "--cacert",
                                kRootCertificate, url(tls, "localhost", server.port(), "/a")});
        EXPECT_EQ(result.output, "/a");
    }
}

TEST(WebServerTest, EveryCandidateTakenIsNoFreePort) {
    for (const bool tls : {false, true}) {
        RecordingHandler handler;
        qv::test::PortHolder first;
        qv::test::PortHolder second;
        WebServer server(handler, tls, {first.port(), second.port()});
        try {
            server.initialize();
            FAIL() << "bound a taken port";
        } catch (const PortException& error) {
            const std::string* message = boost::get_error_info<qv::ErrorMessage>(error);
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(*message, "no free port on 127.0.0.1 among " + std::to_string(first.port()) +
                                    ", " + std::to_string(second.port()));
        }
        // A failed initialize leaves port() at 0, not at a candidate it tried.
        EXPECT_EQ(server.port(), 0);
    }
}

TEST(WebServerTest, ListensOnlyOnTheLoopbackAddressItBound) {
    RecordingHandler handler;
    RunningServer server(handler, false, {qv::test::free_port()});
    EXPECT_EQ(LoopbackClient::connect_error(server.port(), "127.0.0.1"), 0);
    EXPECT_EQ(LoopbackClient::connect_error(server.port(), "127.0.0.2"), ECONNREFUSED);
}

TEST(WebServerTest, StoppedAndJoinedServerRefusesConnections) {
    for (const bool tls : {false, true}) {
        // Without start_threads, stop and join must still close the listener, or the connect below
        // would not be refused.
        for (const bool threads_started : {true, false}) {
            RecordingHandler handler;
            WebServer server(handler, tls, {qv::test::free_port()});
            server.initialize();
            if (threads_started) {
                server.start_threads();
                // The client connects and is destroyed at the end of this block, before stop.
                LoopbackClient client(server.port());
            }
            server.stop();
            server.join();
            EXPECT_EQ(LoopbackClient::connect_error(server.port()), ECONNREFUSED)
                << (tls ? "TLS" : "plain") << (threads_started ? " running" : " never run");
        }
    }
}

TEST(WebServerTest, RequestArrivingInPiecesIsHandledOnceWhenComplete) {
    RecordingHandler handler;
    RunningServer server(handler, false, {qv::test::free_port()});
    LoopbackClient client(server.port());
    // The headers come first, then the ten-byte body in writes of 4 and 6 bytes. The handler must
    // see one request with the body joined.
    client.send("POST /read/save.json HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
    client.send("0123");
    client.send("456789");
    EXPECT_THAT(client.read_to_end(), HasSubstr("\r\n\r\n{}"));
    ASSERT_EQ(handler.seen().size(), 1u);
    EXPECT_EQ(handler.seen()[0].method, "POST");
    EXPECT_EQ(handler.seen()[0].content, "0123456789");
}

// A body is stored only for a handler that reads it, up to the limit; any
// other is read and dropped, and its request answered all the same.
TEST(WebServerTest, OnlyABodyTheHandlerReadsIsStored) {
    // Exactly the limit, so a body this size must still be stored for a /read target.
    const std::string largest(kMaxRequestBodyLength, 'b');
    const auto post = [](const std::string& path, const std::string& body) {
        return "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    const std::string chunked =
        "POST /read/chunks HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n0\r\n\r\n";
    struct Case {
        std::string request;
        std::string stored;
    };
    // Only targets under /read keep their body. The /api and /other requests, even with the
    // largest or a chunked body, must still be read and answered, but are stored empty.
    const std::vector<Case> cases = {
        {post("/read/form.json", "a=1&b=2"), "a=1&b=2"},
        {post("/read/largest", largest), largest},
        {chunked, "wiki"},
        {post("/api/2/status.json", largest), ""},
        {post("/other", "a=1&b=2"), ""},
        {"POST /other/chunks" + chunked.substr(std::string("POST /read/chunks").size()), ""},
    };
    for (const bool tls : {false, true}) {
        RecordingHandler handler;
        RunningServer server(handler, tls, {qv::test::free_port()});
        for (const Case& c : cases) {
            // Skips "POST " (5 characters) and cuts at the next space. For "POST /other HTTP/1.1"
            // that gives "/other".
            const std::string target = c.request.substr(5, c.request.find(' ', 5) - 5);
            // A fresh connection for each case, since only the first request on a connection is
            // answered.
            EXPECT_THAT(test::ServerPeer(server.port(), tls).exchange(c.request),
                        HasSubstr("\r\n\r\n"))
                << target;
        }
        const std::vector<test::SeenRequest> seen = handler.seen();
        // Every case reaches the handler, so seen lines up with cases index by index.
        ASSERT_EQ(seen.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(seen[i].content, cases[i].stored) << seen[i].target << (tls ? " TLS" : "");
        }
    }
}

// A reply larger than the socket takes at once goes out whole and in order,
// the rest of it through the event loop.
TEST(WebServerTest, LargeReplyArrivesWhole) {
    class LargeReply : public HttpRequestHandler {
    public:
        bool handle_request(const HttpRequest&, WebReply& reply) override {
            reply.set_content(SharedBuffer(body()));
            return true;
        }
        static const std::string& body() {
            // Built once: decimal counts joined by commas until the text reaches 8 MiB, so a lost,
            // repeated or reordered piece shows up as a mismatch.
            static const std::string text = [] {
                std::string pattern;
                for (int i = 0; pattern.size() < 8 * 1024 * 1024; ++i) {
                    pattern += std::to_string(i) + ",";
                }
                return pattern;
            }();
            return text;
        }
    } handler;
    RunningServer server(handler, false, {qv::test::free_port()});
    LoopbackClient client(server.port());
    const std::string reply = client.exchange("GET /large HTTP/1.0\r\n\r\n");
    const std::size_t body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    // Compares everything after the blank line with the pattern.
    EXPECT_TRUE(reply.compare(body + 4, std::string::npos, LargeReply::body()) == 0);
    EXPECT_EQ(reply.size() - body - 4, LargeReply::body().size());
}

TEST(WebServerTest, OnlyTheFirstRequestOfAConnectionIsAnswered) {
    RecordingHandler handler;
    RunningServer server(handler, false, {qv::test::free_port()});
    LoopbackClient client(server.port());
    // Two pipelined requests arrive in one write. Only the first is answered, and the reply is
    // HTTP/1.0 whatever version the request used.
    const std::string answer = client.exchange(
        "GET /first HTTP/1.1\r\nHost: a\r\n\r\n"
        "GET /second HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.0 200 OK\r\n"));
    EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n/first"));
    // No second status line appears anywhere after the first.
    EXPECT_EQ(answer.find("HTTP/1.0", 1), std::string::npos);
    ASSERT_EQ(handler.seen().size(), 1u);
}

// Content-Length 91 is the 89-character page plus its two zero bytes. The status stays 200 OK and
// Content-Type is text/plain.
std::string bad_request_reply() {
    const char page[] =
        "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>";
    return "HTTP/1.0 200 OK\r\n"
           "Pragma: no-cache\r\n"
           "Cache-Control: no-cache\r\n"
           "Content-Length: 91\r\n"
           "Content-Type: text/plain\r\n"
           "Access-Control-Allow-Headers: *\r\n"
           "Access-Control-Allow-Methods: *\r\n"
           "Access-Control-Allow-Origin: *\r\n"
           "\r\n" +
           std::string(page) + std::string(2, '\0');
}

TEST(WebServerTest, UnparseableRequestsGetTheBadRequestPage) {
    // The slash plus 9 * 1024 characters makes a 9217-character target, over the 8192 of 8 KiB.
    const std::string long_target = "/" + std::string(9 * 1024, 'a');
    std::string long_head = "GET / HTTP/1.1\r\n";
    // Each filler line is 54 to 56 bytes, so 400 of them come to about 22 KB, over 16 KiB.
    for (int i = 0; i < 400; ++i) {
        long_head += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
    }
    long_head += "\r\n";
    // One byte over 1 MiB.
    const std::string big_body(1024 * 1024 + 1, 'b');
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"no blank after the colon", "GET /x HTTP/1.1\r\nHost:y\r\n\r\n"},
        {"blank inside the target", "GET /a b HTTP/1.1\r\n\r\n"},
        {"bare line feeds", "GET / HTTP/1.1\nHost: y\n\n"},
        {"target over 8 KiB", "GET " + long_target + " HTTP/1.1\r\n\r\n"},
        {"head over 16 KiB", long_head},
        {"body over 1 MiB", "POST /x HTTP/1.1\r\nContent-Length: " +
                                std::to_string(big_body.size()) + "\r\n\r\n" + big_body},
    };
    RecordingHandler handler;
    RunningServer server(handler, false, {qv::test::free_port()});
    for (const auto& c : cases) {
        // Counted before each case, so each bad request must add exactly one log line.
        const std::size_t before = logged("Invalid header");
        LoopbackClient client(server.port());
        EXPECT_EQ(client.exchange(c.request), bad_request_reply()) << c.name;
        EXPECT_EQ(logged("Invalid header"), before + 1) << c.name;
    }
    // No unparseable request reaches the handler.
    EXPECT_TRUE(handler.seen().empty());
}

TEST(WebServerTest, FailureWhileHandlingEndsOnlyThatConnectionWithoutReply) {
    const struct {
        const char* name;
        const char* request;
        const char* logged;
    } cases[] = {
        {"target that is no URI reference", "GET /a%zz HTTP/1.1\r\n\r\n", "SyntaxError"},
        {"handler throws", "GET /throw HTTP/1.1\r\n\r\n", "handler failed"},
    };
    RecordingHandler handler;
    RunningServer server(handler, false, {qv::test::free_port()});
    for (const auto& c : cases) {
        // The count taken before the exchange lets wait_for_log tell this failure's log line from
        // earlier ones.
        const std::size_t seen = logged(c.logged);
        LoopbackClient failing(server.port());
        // The connection closes with no bytes at all, not even the bad-request page.
        EXPECT_EQ(failing.exchange(c.request), "") << c.name;
        EXPECT_TRUE(wait_for_log(c.logged, seen)) << c.name;
        EXPECT_GE(logged("Unhandled exception: "), 1u);

        // A new connection afterwards must still be answered, so the failure ended only its own
        // connection.
        LoopbackClient next(server.port());
        EXPECT_THAT(next.exchange("GET /next HTTP/1.0\r\n\r\n"), HasSubstr("\r\n\r\n/next"))
            << c.name;
    }
}

TEST(WebServerTest, RestartedServerGetsItsPortBackWhileOldConnectionsLinger) {
    RecordingHandler handler;
    const std::vector<unsigned short> ports{qv::test::free_port(), qv::test::free_port()};
    unsigned short first_port = 0;
    {
        // With two candidates the server could move to the second port; the test requires the
        // first one again.
        RunningServer server(handler, false, ports);
        first_port = server.port();
        // The server closes first, so its side of this connection stays in TIME_WAIT.
        LoopbackClient client(server.port());
        EXPECT_THAT(client.exchange("GET /a HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.0 200 OK"));
    }
    // This passes only if the listener can bind the port while the old connection's TIME_WAIT
    // entry still holds it.
    RunningServer restarted(handler, false, ports);
    EXPECT_EQ(restarted.port(), first_port);
}

TEST(WebServerTest, StartedProgramsInheritNeitherListenerNorConnections) {
    RecordingHandler handler;
    RunningServer server(handler, false, {qv::test::free_port()});
    LoopbackClient open_connection(server.port());
    // Once the reply to another connection came back, the open one is accepted too.
    LoopbackClient probe(server.port());
    // Waiting for this reply gives the server time to accept the open connection too.
    ASSERT_THAT(probe.exchange("GET /a HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.0 200 OK"));

    const std::set<std::string> server_sockets = test::socket_inodes_on_port(server.port());
    ASSERT_GE(server_sockets.size(), 2u);  // the listener and the open connection

    // The child starts while both sockets are open, and none of its descriptors may point to them.
    qv::test::PeerProcess child({"sleep", "60"});
    const std::string descriptors = "/proc/" + std::to_string(child.pid()) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(descriptors)) {
        std::error_code ignored;
        // On Linux a socket descriptor's link reads "socket:[inode]", the form compared against
        // server_sockets.
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        EXPECT_EQ(server_sockets.count(target), 0u) << "child holds " << target;
    }
}

// Taking the listener out of the listening state makes every accept fail
// (EINVAL) until it listens again: the server must keep trying, not give up.
TEST(WebServerTest, AcceptingResumesAfterAcceptFailed) {
    RecordingHandler handler;
    RunningServer server(handler, false, {qv::test::free_port()});
    // Makes accepting fail once. Afterwards the server must be accepting again.
    ASSERT_TRUE(test::fail_accepting_once(server.port()));

    LoopbackClient client(server.port());
    EXPECT_THAT(client.exchange("GET /after HTTP/1.0\r\n\r\n"),
                ::testing::EndsWith("\r\n\r\n/after"));
}

}  // namespace
}  // namespace qv::web
