// The client against a scripted HTTP server: the bytes it sends, and how it
// ends an exchange for every way a response can arrive or fail to.
#include "web/client/web_client.hpp"

#include "web/client/client_failure.hpp"
#include "web/client/output_string_stream.hpp"
#include "web/client/web_client_request.hpp"
#include "web/peers/scripted_server.hpp"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include <chrono>
#include <future>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace qv::web {
namespace {

using test::failure_of;
using test::Received;
using test::ScriptedPeer;
using test::ScriptedServer;

// This answer has a two-byte body with a stated length, so the exchange completes without a close,
// and the server can keep the connection for further requests.
constexpr char kShortAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Takes a request head, keeps it in `received` when given, and sends `answer`;
// the connection then closes.
ScriptedServer::Script answer_head_with(std::string answer, Received* received = nullptr) {
    // The answer is moved into the script because the script runs later, on the server's thread.
    // The object `received` points to must outlive the server.
    return [answer = std::move(answer), received](ScriptedPeer& peer) {
        // Only the head is read; any body the client sends after it is left unread.
        const std::string head = peer.receive_until("\r\n\r\n");
        if (received) {
            received->add(head);
        }
        peer.send(answer);
    };
}

// Keeps each request of the connection, head and body, in `received` and
// answers it with kShortAnswer, until the client goes.
ScriptedServer::Script answer_every_post(Received& received) {
    return [&received](ScriptedPeer& peer) {
        // The loop runs until receive_until returns an empty head, so one connection can carry any
        // number of POSTs.
        for (std::string head; !(head = peer.receive_until("\r\n\r\n")).empty();) {
            // 16 is the length of "Content-Length: ". For "Content-Length: 10\r\n", stoul reads
            // from "10\r\n...", stops at the CR and gives 10. The script relies on every request
            // carrying that header.
            const std::size_t at = head.find("Content-Length: ") + 16;
            // Head and body are stored together, so they can be compared with the whole output of
            // format_post_request.
            received.add(head + peer.receive(std::stoul(head.substr(at))));
            peer.send(kShortAnswer);
        }
    };
}

std::string run_get(WebClient& client, const std::string& uri, std::ostream& body,
                    const std::string& user_agent = "") {
    // get is synchronous, so failure_of names its exception, or "none" when it returns.
    return failure_of([&] { client.get(Uri(uri), user_agent, &body); });
}

// Runs one POST to its end on the client's own I/O service.
std::string run_post(WebClient& client, const boost::shared_ptr<HttpRequest>& request,
                     const std::string& body, std::ostream& sink) {
    boost::exception_ptr outcome;
    int calls = 0;
    // The handler must run exactly once; counting its calls catches a missing or a double
    // completion.
    client.async_post(request, body.data(), body.size(), &sink, [&](boost::exception_ptr error) {
        outcome = error;
        ++calls;
    });
    // run() returns when the client has no work left. restart() lets the same io service run again
    // for the next exchange; without it, a later run() returns at once.
    client.get_io_service().run();
    client.get_io_service().restart();
    EXPECT_EQ(calls, 1);
    return failure_of(outcome);
}

TEST(WebClientTest, GetSendsItsRequestText) {
    Received received;
    ScriptedServer server(answer_head_with(kShortAnswer, &received));
    const std::string base = "http://" + server.address();
    WebClient client(ProxySetting(), Uri(base), false);
    std::ostringstream body;
    // The percent escapes in the target must reach the server unchanged. Comparing against
    // format_get_request ties the bytes on the wire to the formatter tested on its own.
    EXPECT_EQ(run_get(client, base + "/a%20b?k=%26v", body, "Agent/1.0"), "none");
    EXPECT_EQ(body.str(), "ok");
    EXPECT_EQ(received.items(), std::vector<std::string>{
                                    format_get_request(Uri(base + "/a%20b?k=%26v"), "Agent/1.0")});
}

TEST(WebClientTest, PostsSendTheirTextOverOneConnection) {
    Received received;
    ScriptedServer server(answer_every_post(received));
    const std::string base = "http://" + server.address();

    auto request = boost::make_shared<HttpRequest>(Uri(base + "/v5/authenticate?not=sent"));
    request->headers().push_back({"Authorization", "Basic eA=="});
    request->headers().push_back({"Content-Type", "application/json"});
    // The text set as content is not sent; the body argument given to async_post is.
    request->set_content("ignored");
    const std::string body("{\"a\":\0\r\n\xff}", 10);

    WebClient client(ProxySetting(), Uri(base), false);
    std::ostringstream sink;
    EXPECT_EQ(run_post(client, request, body, sink), "none");
    // A second POST with an empty body, on the same client, so it should reuse the connection of
    // the first.
    EXPECT_EQ(run_post(client, boost::make_shared<HttpRequest>(Uri(base)), "", sink), "none");
    EXPECT_EQ(sink.str(), "okok");

    const std::vector<std::string> requests = received.items();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], format_post_request(*request, body.data(), body.size()));
    EXPECT_EQ(requests[1], "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    // Both exchanges went over the first connection.
    EXPECT_EQ(server.connections(), 1);
}

TEST(WebClientTest, ResponseInManyPiecesCompletesOnceWithWholeBody) {
    std::string expected;
    // The body is 2690 bytes long: 20 for 0 to 9, 270 for 10 to 99, and 2400 for 100 to 699. It
    // goes out in chunks of 700, 700, 700 and 590 bytes, announced as 2bc, 2bc, 2bc and 24e, so
    // the client must join several pieces.
    for (int i = 0; i < 700; ++i) {
        expected += std::to_string(i) + ",";
    }
    ScriptedServer server([&](ScriptedPeer& peer) {
        peer.receive_until("\r\n\r\n");
        peer.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Head: 1\r\n\r\n");
        for (std::size_t at = 0; at < expected.size(); at += 700) {
            const std::string chunk = expected.substr(at, 700);
            std::ostringstream size;
            size << std::hex << chunk.size();
            peer.send(size.str() + "\r\n" + chunk + "\r\n");
        }
        peer.send("0\r\n\r\n");
        peer.stay_silent();  // the client must not need the close to finish
    });
    WebClient client(ProxySetting(), Uri("http://" + server.address()), false);
    // OutputStringStream serves as the sink here, so its growth is exercised by a chunked body.
    OutputStringStream body;
    EXPECT_EQ(run_get(client, "http://127.0.0.1/", body), "none");
    EXPECT_EQ(body.str(), expected);
    ASSERT_TRUE(client.get_response());
    EXPECT_EQ(client.get_response()->status_code(), 200);
    // The header is sent as "X-Head" and looked up as "x-head", so a lookup is expected to match
    // regardless of case.
    EXPECT_EQ(client.get_response()->get_header("x-head").value_or(""), "1");
}

TEST(WebClientTest, ConnectionEndKeepsOnlyCompleteResponses) {
    struct Case {
        const char* name;
        std::string answer;  // sent, then the server closes
        std::string failure;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", "read_error",
         "abcd"},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", "read_error", ""},
        {"nothing at all", "", "read_error", ""},
        {"last chunk missing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n",
         "read_error", "wiki"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "read_error", ""},
        {"body ends at close", "HTTP/1.0 200 OK\r\n\r\nuntil the end", "none", "until the end"},
        {"complete then closed", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc", "none",
         "abc"},
    };
    for (const Case& c : cases) {
        ScriptedServer server(answer_head_with(c.answer));
        WebClient client(ProxySetting(), Uri("http://" + server.address()), false);
        std::ostringstream body;
        EXPECT_EQ(run_get(client, "http://127.0.0.1/", body), c.failure) << c.name;
        EXPECT_EQ(body.str(), c.body) << c.name;
        // A response is kept only when the exchange ended without failure. Bytes of a partial
        // body, such as "abcd" of a promised 10, still reach the sink.
        EXPECT_EQ(static_cast<bool>(client.get_response()), c.failure == "none") << c.name;
    }
}

TEST(WebClientTest, ReadErrorSaysWhetherTheReplyHadStarted) {
    // In the first case the server closes without sending a byte; in the second it sends a cut
    // head. ReplyStarted must tell the two apart.
    for (const std::string answer : {"", "HTTP/1.1 200 OK\r\nContent-Le"}) {
        ScriptedServer server(answer_head_with(answer));
        const std::string address = server.address();
        WebClient client(ProxySetting(), Uri("http://" + address), false);
        std::ostringstream body;
        try {
            client.get(Uri("http://" + address + "/"), "", &body);
            ADD_FAILURE() << "no failure";
        } catch (const read_error& error) {
            // get_error_info gives null when the error lacks that item, so the ASSERT guards the
            // dereference below.
            const bool* started = boost::get_error_info<ReplyStarted>(error);
            ASSERT_NE(started, nullptr);
            EXPECT_EQ(*started, !answer.empty()) << answer;
            // ErrorPeer must be the server's address in the same form as server.address() gives
            // it.
            EXPECT_EQ(*boost::get_error_info<ErrorPeer>(error), address);
        }
    }
}

TEST(WebClientTest, SilentServerTimesOutAndNextExchangeConnectsAgain) {
    ScriptedServer server([&](ScriptedPeer& peer) {
        peer.receive_until("\r\n\r\n");
        peer.stay_silent();
    });
    TransportLimits limits;
    // A 200 ms step lets a silent peer end the exchange as a timeout quickly, instead of holding
    // the test.
    limits.step = std::chrono::milliseconds(200);
    WebClient client(ProxySetting(), Uri("http://" + server.address()), false, limits);
    std::ostringstream body;
    EXPECT_EQ(run_get(client, "http://127.0.0.1/", body), "timeout");
    // A timed-out exchange leaves no response behind.
    EXPECT_FALSE(client.get_response());
    EXPECT_EQ(run_get(client, "http://127.0.0.1/", body), "timeout");
    // The second connection is counted on the server's thread, so the count is awaited before it
    // is read.
    EXPECT_TRUE(server.wait_for_connections(2));
    EXPECT_EQ(server.connections(), 2);
}

TEST(WebClientTest, ResponseAskingToCloseMakesNextExchangeConnectAgain) {
    ScriptedServer server([&](ScriptedPeer& peer) {
        peer.receive_until("\r\n\r\n");
        // The length is stated, so the response is complete. "Connection: close" still forbids
        // reuse, so the second get must open a new connection even though the server keeps the
        // first one open in silence.
        peer.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
        peer.stay_silent();
    });
    WebClient client(ProxySetting(), Uri("http://" + server.address()), false);
    std::ostringstream body;
    EXPECT_EQ(run_get(client, "http://127.0.0.1/", body), "none");
    EXPECT_EQ(run_get(client, "http://127.0.0.1/", body), "none");
    EXPECT_EQ(body.str(), "okok");
    EXPECT_EQ(server.connections(), 2);
}

TEST(WebClientTest, KeptConnectionFoundClosedIsOpenedAgainBeforeAnythingIsWritten) {
    Received received;
    // Answers one request, leaves the connection open to the client's mind,
    // and closes it while it lies idle.
    ScriptedServer server(answer_head_with(kShortAnswer, &received));
    const std::string base = "http://" + server.address();
    WebClient client(ProxySetting(), Uri(base), false);
    std::ostringstream sink;
    const auto request = boost::make_shared<HttpRequest>(Uri(base + "/p"));
    // After this answer the script returns, and the server closes the connection the client means
    // to keep.
    EXPECT_EQ(run_post(client, request, "first", sink), "none");
    ASSERT_TRUE(server.wait_for_connections(1));
    // The pause lets the server's close reach the client's socket before the second POST.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the close arrives

    // The second POST must succeed: the client finds its kept connection closed and connects
    // again, instead of failing on a write or a read.
    EXPECT_EQ(run_post(client, request, "second", sink), "none");
    EXPECT_EQ(sink.str(), "okok");
    EXPECT_EQ(server.connections(), 2);
    // items_when(2) waits until both heads are recorded; each came in on its own connection.
    EXPECT_EQ(received.items_when(2).size(), 2u);
}

TEST(WebClientTest, ResponseBodyBeyondTheCapIsAReadError) {
    struct Case {
        const char* name;
        std::string answer;
        std::string failure;
    };
    // 1000 bytes is exactly the cap set below.
    const std::string body(1000, 'b');
    const std::vector<Case> cases = {
        {"at the cap", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body, "none"},
        {"beyond it", "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n" + body + "b", "read_error"},
        {"in chunks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + body +
             "\r\n1\r\nb\r\n0\r\n\r\n",
         "read_error"},
        {"to the close", "HTTP/1.0 200 OK\r\n\r\n" + body + "b", "read_error"},
    };
    TransportLimits limits;
    // The cap allows 1000 body bytes. One more is refused in every case: when a length announces
    // it, when it comes in a second chunk after 3e8 (1000), or when it arrives before the close.
    limits.response_body = 1000;
    for (const Case& c : cases) {
        ScriptedServer server(answer_head_with(c.answer));
        WebClient client(ProxySetting(), Uri("http://" + server.address()), false, limits);
        std::ostringstream sink;
        EXPECT_EQ(run_get(client, "http://127.0.0.1/", sink), c.failure) << c.name;
        // Even when the exchange fails, the sink never gets more than the cap.
        EXPECT_LE(sink.str().size(), 1000u) << c.name;
    }
}

TEST(WebClientTest, ExchangeThatTricklesEndsAtItsTimeLimit) {
    ScriptedServer server([&](ScriptedPeer& peer) {
        peer.receive_until("\r\n\r\n");
        // Each byte comes well within the time limit of one read.
        for (const char byte : std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")) {
            peer.send(std::string(1, byte));
            // When pause returns false, the script stops sending and ends.
            if (!peer.pause(std::chrono::milliseconds(100))) {
                return;
            }
        }
    });
    TransportLimits limits;
    // The head is 40 bytes, one every 100 ms, so it takes about 4 s. Each read finishes in time,
    // so only this 500 ms limit on the whole exchange can end it before the 3 s bound.
    limits.exchange = std::chrono::milliseconds(500);
    WebClient client(ProxySetting(), Uri("http://" + server.address()), false, limits);
    std::ostringstream sink;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_get(client, "http://127.0.0.1/", sink), "timeout");
    const auto took = std::chrono::steady_clock::now() - start;
    // The exchange must not end before its 500 ms limit.
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::seconds(3));
}

// A stop from another thread ends a get that waits on a peer long before any
// of its limits would, whatever the peer is doing; so does one that came first.
TEST(WebClientTest, StopFromAnotherThreadEndsAGetAtOnce) {
    struct Case {
        const char* name;
        ScriptedServer::Script script;
        // When this is true, the stop is requested before the get starts, and no stopper thread is
        // made.
        bool stop_first;
    };
    const std::vector<Case> cases = {
        {"silent after the request",
         [](ScriptedPeer& peer) {
             peer.receive_until("\r\n\r\n");
             peer.stay_silent();
         },
         false},
        {"trickling",
         [](ScriptedPeer& peer) {
             peer.receive_until("\r\n\r\n");
             for (const char byte : std::string("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n")) {
                 peer.send(std::string(1, byte));
                 if (!peer.pause(std::chrono::milliseconds(100))) {
                     return;
                 }
             }
         },
         false},
        {"stopped before the get", [](ScriptedPeer& peer) { peer.stay_silent(); }, true},
    };
    for (const Case& c : cases) {
        Received received;
        // One item per connection lets the stopper wait until the client has connected.
        ScriptedServer server([&](ScriptedPeer& peer) {
            received.add("connection");
            c.script(peer);
        });
        std::stop_source stop;
        // The stop token is given at construction. The {} keeps the default limits, so only the
        // stop can end the get quickly.
        WebClient client(ProxySetting(), Uri("http://" + server.address()), false, {},
                         stop.get_token());
        std::ostringstream sink;
        std::thread stopper;
        if (c.stop_first) {
            stop.request_stop();
        } else {
            stopper = std::thread([&] {
                // The stopper waits for the connection, then 300 ms more, so the stop lands while
                // the get is waiting on the peer.
                received.items_when(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                stop.request_stop();
            });
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run_get(client, "http://127.0.0.1/", sink), "cancelled") << c.name;
        const auto took = std::chrono::steady_clock::now() - start;
        // The trickling head is 38 bytes at 100 ms each, about 3.8 s, so ending under 2 s shows
        // that the stop ended it.
        EXPECT_LT(took, std::chrono::seconds(2)) << c.name;
        if (stopper.joinable()) {
            stopper.join();
            // At least 300 ms shows the get did not end before the stop came.
            EXPECT_GE(took, std::chrono::milliseconds(300)) << c.name;
        }
        // A cancelled exchange leaves no response.
        EXPECT_FALSE(client.get_response()) << c.name;
    }
}

// A stopped client writes no request any more, not even on the connection it
// keeps open, where a write would start at once: the exchange ends as
// cancelled, from the I/O loop, and the peer hears nothing of it.
TEST(WebClientTest, StoppedClientWritesNoRequestOnItsKeptConnection) {
    Received received;
    ScriptedServer server(answer_every_post(received));
    const std::string base = "http://" + server.address();
    std::stop_source stop;
    WebClient client(ProxySetting(), Uri(base), false, {}, stop.get_token());
    const auto request = boost::make_shared<HttpRequest>(Uri(base + "/p"));
    std::ostringstream sink;
    // The first POST opens the connection the client then keeps.
    EXPECT_EQ(run_post(client, request, "first", sink), "none");

    stop.request_stop();
    // With the stop already requested, the second POST must end as cancelled before anything is
    // written.
    EXPECT_EQ(run_post(client, request, "second", sink), "cancelled");
    // The pause gives any request that was written time to reach the server before the count is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(received.items().size(), 1u);
    EXPECT_EQ(server.connections(), 1);
}

TEST(WebClientTest, DestroyedClientCallsNoHandler) {
    ScriptedServer server([&](ScriptedPeer& peer) { peer.stay_silent(); });
    bool called = false;
    {
        WebClient client(ProxySetting(), Uri("http://" + server.address()), false);
        std::ostringstream body;
        client.async_get(Uri("http://127.0.0.1/"), "", &body,
                         [&](boost::exception_ptr) { called = true; });
        // poll runs only handlers that are ready and returns without blocking, so the get is still
        // unfinished when the client is destroyed.
        client.get_io_service().poll();
    }
    // Destroying the client with an exchange under way must not run its handler later.
    EXPECT_FALSE(called);
}

TEST(WebClientTest, ClientDestroyedWhileConnectingClosesItsConnection) {
    std::promise<void> closed;
    ScriptedServer server([&](ScriptedPeer& peer) {
        peer.stay_silent();
        // The promise is set only after stay_silent returns, so a ready future shows the peer's
        // silence has ended.
        closed.set_value();
    });
    {
        // The io service is never run, so the connect's completion never runs before the client is
        // destroyed.
        WebClient client(ProxySetting(), Uri("http://" + server.address()), false);
        std::ostringstream body;
        // The connect is under way, its completion not yet run.
        client.async_get(Uri("http://127.0.0.1/"), "", &body, [](boost::exception_ptr) {});
    }
    // The bound only matters when the connection was kept open: then the
    // server notices nothing until it stops.
    EXPECT_EQ(closed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace qv::web
