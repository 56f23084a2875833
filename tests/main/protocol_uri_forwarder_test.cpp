/*
 * Tests ProtocolUriForwarder from both ends: how it turns a "tevrin:" argument into a request
 * path, and how it delivers that path to whichever local port answers. Each test gives the
 * forwarder a list of ports and loopback servers that either record what reaches them or play a
 * scripted exchange. parse must succeed before send does anything, while forward takes the raw
 * argument in one call and returns a report only when the reached instance closed without
 * replying. Timing tests rely on the patience given to the forwarder, which bounds how long it
 * keeps trying ports that refuse.
 */
#include "main/protocol_uri_forwarder.hpp"

#include "core/encoding.hpp"
#include "support/free_port.hpp"
#include "support/recording_http_server.hpp"
#include "web/peers/scripted_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qv::test::RecordingHttpServer;
using tevrin::ProtocolUriForwarder;

// Builds the argument a browser would pass: the scheme, then the path in base64.
std::string uri_for(const std::string& path) {
    return "tevrin:" + qv::base64_encode(path);
}

// The first value bounds how long the forwarder keeps trying and the second is the pause between
// tries; the timing test below expects giving up to take between 250 ms and 2 s with these.
const ProtocolUriForwarder::Patience kQuick{300ms, 20ms};

TEST(ProtocolUriForwarder, ParsesOnlyItsOwnSchemeWithAPath) {
    struct Case {
        std::string argument;
        bool parsed;
        std::string path;
    };
    const Case cases[] = {
        {uri_for("/api/2/status.json"), true, "/api/2/status.json"},
        {uri_for("/api/2/task.json?taskId=7&api=x"), true, "/api/2/task.json?taskId=7&api=x"},
        // Decoding stops at the first character outside the alphabet.
        {uri_for("/api/2/status.json").substr(0, 15) + "!" + "QUJD", true, "/api/2"},
        {"TEVRIN:" + qv::base64_encode("/api/2/status.json"), false, ""},
        {"tevrinx:" + qv::base64_encode("/api/2/status.json"), false, ""},
        {"tevrin" + qv::base64_encode("/api/2/status.json"), false, ""},
        {"tevrin:", false, ""},
        // Anything but a path would change where the request goes or be refused.
        {uri_for("@127.0.0.2/x"), false, "@127.0.0.2/x"},
        {uri_for("0/api/2/status.json"), false, "0/api/2/status.json"},
        {uri_for("?x=1"), false, "?x=1"},
    };
    // Port 1 is never contacted, because only parse runs here.
    for (const Case& c : cases) {
        ProtocolUriForwarder forwarder({1});
        EXPECT_EQ(forwarder.parse(c.argument), c.parsed) << c.argument;
        // Refused cases that list a path are checked too: the argument is still decoded, and the
        // refusal comes from what the decoded text holds.
        if (c.parsed || !c.path.empty()) {
            EXPECT_EQ(forwarder.path(), c.path) << c.argument;
        }
    }
}

// The running instance binds the first free port of its list; the forwarder
// finds it on any of them, also past the third.
TEST(ProtocolUriForwarder, ReachesTheInstanceOnTheFirstPortThatListensAndStopsThere) {
    // Nothing listens on these ports, so each connection is refused and the forwarder moves on to
    // the next entry.
    const unsigned short refused_b = qv::test::free_port();
    const unsigned short refused_c = qv::test::free_port();
    RecordingHttpServer instance;
    RecordingHttpServer later;
    // Repeating the refused ports puts the listening instance fifth in the list, past the first
    // three entries.
    ProtocolUriForwarder forwarder(
        {refused_b, refused_c, refused_b, refused_c, instance.port(), later.port()}, kQuick);
    ASSERT_TRUE(forwarder.parse(uri_for("/api/2/status.json")));
    // send returns the body of the answer; the recording server's default answer is the one
    // expected here.
    EXPECT_EQ(forwarder.send(), "{\"statusCode\":200}");
    EXPECT_EQ(instance.requests(), std::vector<std::string>{"GET /api/2/status.json HTTP/1.1"});
    EXPECT_TRUE(later.requests().empty());
}

// A 500 answer still comes from a reached instance, so the forwarder must not try the next port.
TEST(ProtocolUriForwarder, AnErrorAnswerStillEndsTheForwarding) {
    RecordingHttpServer failing("127.0.0.1", 0, 500, "broken");
    RecordingHttpServer second;
    ProtocolUriForwarder forwarder({failing.port(), second.port()}, kQuick);
    forwarder.forward(uri_for("/api/1/status.json"));
    EXPECT_EQ(failing.requests().size(), 1u);
    EXPECT_TRUE(second.requests().empty());
}

// The port is chosen now but bound only 300 ms later, so the first tries are refused and the 3 s
// patience has to carry the forwarder past them.
TEST(ProtocolUriForwarder, WaitsBrieflyForAnInstanceThatIsStillStarting) {
    const unsigned short port = qv::test::free_port();
    std::unique_ptr<RecordingHttpServer> instance;
    std::thread starting([&] {
        std::this_thread::sleep_for(300ms);
        instance = std::make_unique<RecordingHttpServer>("127.0.0.1", port);
    });
    ProtocolUriForwarder forwarder({port}, {3s, 20ms});
    ASSERT_TRUE(forwarder.parse(uri_for("/api/2/status.json")));
    forwarder.send();
    // Joining first keeps the read of instance from racing with the thread that sets it.
    starting.join();
    EXPECT_EQ(instance->requests().size(), 1u);
}

TEST(ProtocolUriForwarder, GivesUpQuietlyWhenNothingListens) {
    ProtocolUriForwarder forwarder({qv::test::free_port(), qv::test::free_port()}, kQuick);
    const auto started = std::chrono::steady_clock::now();
    forwarder.forward(uri_for("/api/2/status.json"));
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows the forwarder keeps retrying for most of its 300 ms rather than
    // stopping at the first refusal, and the upper bound shows it does stop.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
}

// "http://127.0.0.1:<port>" followed by "@127.0.0.2:<p>/x" names the host
// 127.0.0.2: the request must not go there.
TEST(ProtocolUriForwarder, AnythingButAPathSendsNothingAnywhere) {
    // A second loopback address, so that a request sent to it can be told apart from one sent to
    // the instance.
    RecordingHttpServer elsewhere("127.0.0.2");
    RecordingHttpServer instance;
    const std::string hostile = "@127.0.0.2:" + std::to_string(elsewhere.port()) + "/x";
    // The second text mixes a parent-folder step, an "@" host part and a line break that would
    // start a new header.
    for (const std::string& decoded : {hostile, std::string("/../x@127.0.0.2") + "\r\nX: y"}) {
        ProtocolUriForwarder forwarder({instance.port()}, kQuick);
        forwarder.forward(uri_for(decoded));
    }
    // Here parse is called and its refusal ignored, so send has to refuse on its own.
    ProtocolUriForwarder unparsed({instance.port()}, kQuick);
    unparsed.parse(uri_for(hostile));
    EXPECT_EQ(unparsed.send(), "");
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_TRUE(instance.requests().empty());
}

// The running instance ends the exchange without a byte when it does not take
// the call up: that, and only that, is reported, naming where; an answer, even
// one that breaks off, means the call was taken.
TEST(ProtocolUriForwarder, ReportsACallTheInstanceDidNotTakeUp) {
    using qv::web::test::ScriptedPeer;
    using qv::web::test::ScriptedServer;
    struct Case {
        const char* name;
        std::function<void(ScriptedPeer&)> instance;
        bool reported;
    };
    // Each case scripts what the instance does once it has read the request headers.
    const Case cases[] = {
        {"answers",
         [](ScriptedPeer& peer) {
             peer.receive_until("\r\n\r\n");
             peer.send("HTTP/1.0 200 OK\r\nContent-Length: 18\r\n\r\n{\"statusCode\":400}");
         },
         false},
        {"answer breaks off",
         [](ScriptedPeer& peer) {
             peer.receive_until("\r\n\r\n");
             peer.send("HTTP/1.0 200 OK\r\nContent-Length: 18\r\n\r\n{");
         },
         false},
        {"ends without a reply", [](ScriptedPeer& peer) { peer.receive_until("\r\n\r\n"); }, true},
    };
    for (const Case& c : cases) {
        ScriptedServer instance(c.instance);
        ProtocolUriForwarder forwarder({instance.port()}, kQuick);
        const std::string told = forwarder.forward(uri_for("/api/2/associate.json?customerId=c"));
        // forward returns an empty text unless it has something to report.
        EXPECT_EQ(!told.empty(), c.reported) << c.name << ": " << told;
        if (c.reported) {
            EXPECT_NE(told.find(instance.address()), std::string::npos) << told;
        }
        // One connection per case: once an instance is reached, whatever it does, the forwarder
        // neither retries nor moves on.
        EXPECT_EQ(instance.connections(), 1) << c.name;
    }
}

}  // namespace
