// The proxy handshakes byte by byte, against scripted proxies that answer as
// no well-behaved proxy would: refusals, malformed replies, silence.
#include "web/proxy/proxy_http.hpp"
#include "web/proxy/proxy_socks5.hpp"

#include "support/captured_log.hpp"
#include "web/client/connect_runner.hpp"
#include "web/client/web_client.hpp"
#include "web/peers/scripted_server.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace qv::web {
namespace {

using namespace std::string_literals;
using test::failure_of;
using test::proxy_at;
using test::Received;
using test::run_connect;
using test::ScriptedPeer;
using test::ScriptedServer;

// The target every handshake names; nothing listens there.
const Uri kTarget("http://127.0.0.1:9/");
// The two bytes the SOCKS requests below carry for kTarget's port 9.
const std::string kPortNine = "\x00\x09"s;

// The handshake's time limit: short where the case waits for it to run out,
// otherwise long enough that a slow proxy thread on a busy machine never meets it.
TransportLimits limits_expecting(const std::string& failure) {
    TransportLimits limits;
    // Only cases expecting connect_timeout get one second; every silent script relies on this to
    // end quickly.
    limits.connect =
        failure == "connect_timeout" ? std::chrono::seconds(1) : std::chrono::seconds(30);
    return limits;
}

std::string connect_through(const ProxySetting& proxy, const TransportLimits& limits,
                            const Uri& target = kTarget,
                            NameResolver resolver = resolve_with_system) {
    boost::asio::io_context io;
    auto connection =
        boost::make_shared<ClientConnection>(io, proxy, target, false, limits, resolver);
    // run_connect returns how many times the connection reported its end and the failure name,
    // "none" on success; a single report is required whether the handshake succeeds or fails.
    const test::ConnectOutcome outcome = run_connect(*connection);
    EXPECT_EQ(outcome.calls, 1);
    return outcome.failure;
}

// Default ports come from the scheme, an IPv6 host keeps its brackets, and the request carries no
// header lines after the CONNECT line.
TEST(HttpProxyTest, ConnectRequestNamesTargetHostAndPort) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://example.test/a", "CONNECT example.test:443 HTTP/1.0\r\n\r\n"},
        {"http://example.test", "CONNECT example.test:80 HTTP/1.0\r\n\r\n"},
        {"https://10.0.0.1:8443/", "CONNECT 10.0.0.1:8443 HTTP/1.0\r\n\r\n"},
        {"https://[::1]:8443/", "CONNECT [::1]:8443 HTTP/1.0\r\n\r\n"},
    };
    for (const auto& [target, request] : cases) {
        EXPECT_EQ(format_connect_request(Uri(target)), request) << target;
    }
    // Port 0 is a number no connection can take; anything above 65535 is not even
    // an address.
    const std::vector<std::pair<std::string, std::string>> refused_ports = {
        {"0", "ParameterException"},
        {"65536", "SyntaxError"},
        {"99999999999999999999", "SyntaxError"},
    };
    for (const auto& [port, failure] : refused_ports) {
        const std::string target = "https://h:" + port + "/";
        // The Uri is built inside the lambda, so a failure thrown by Uri itself, as for the two
        // oversized ports, is caught as well as one from format_connect_request.
        EXPECT_EQ(failure_of([&target] { format_connect_request(Uri(target)); }), failure) << port;
    }
    // The host is percent-decoded before it is written: encoded line breaks or
    // blanks would add lines to the request the proxy reads.
    for (const std::string host : {"evil%0D%0AX-Injected%3A%201", "a%20b", "a%00b", "a%7Fb"}) {
        // Each encoded host is refused with SyntaxError rather than written with its decoded
        // bytes.
        EXPECT_EQ(failure_of([&] { format_connect_request(Uri("https://" + host + ":443/")); }),
                  "SyntaxError")
            << host;
    }
}

// Any 2xx status opens the tunnel and other statuses give connect_error, as does a one-digit
// status. A head closed before its blank line, or one that runs on for 20000 bytes without ending,
// gives read_error, and a silent proxy meets the one-second deadline.
TEST(HttpProxyTest, AnswersDecideWhetherTheTunnelOpens) {
    struct Case {
        const char* name;
        std::string answer;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"established", "HTTP/1.1 200 Connection established\r\nProxy-Agent: p\r\n\r\n", "none"},
        {"any 2xx", "HTTP/1.0 204 No Content\r\n\r\n", "none"},
        {"login required", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "connect_error"},
        {"forbidden", "HTTP/1.0 403 Forbidden\r\n\r\n", "connect_error"},
        {"too short", "HTTP/1.1 2\r\n\r\n", "connect_error"},
        {"closed in the head", "HTTP/1.1 200 Connection established\r\n", "read_error"},
        {"endless head", "HTTP/1.1 200 OK\r\n" + std::string(20000, 'x'), "read_error"},
        {"silent", "", "connect_timeout"},
    };
    for (const Case& c : cases) {
        Received received;
        ScriptedServer proxy([&](ScriptedPeer& peer) {
            // The script reads up to the blank line, so each answer goes out only after the whole
            // CONNECT request has arrived.
            received.add(peer.receive_until("\r\n\r\n"));
            peer.send(c.answer);
            // An empty answer sends nothing and keeps the connection open, so only the client's
            // deadline can end the case.
            if (c.answer.empty()) {
                peer.stay_silent();
            }
        });
        // Credentials are set here so the check below can show they are left out of the request.
        EXPECT_EQ(connect_through(proxy_at(ProxySetting::Http, proxy.address(), "user", "secret"),
                                  limits_expecting(c.failure)),
                  c.failure)
            << c.name;
        // The credentials are never sent to an HTTP proxy.
        EXPECT_EQ(received.items_when(1),
                  std::vector<std::string>{"CONNECT 127.0.0.1:9 HTTP/1.0\r\n\r\n"})
            << c.name;
    }
}

TEST(HttpProxyTest, RefusalIsLoggedOnOneLineWhateverTheProxySent) {
    // The forged text looks like a log line of its own; the proxy places it after a bare line feed
    // inside its status head.
    const std::string forged = "2026-01-01 00:00:00 {1:1}:FATAL   forged";
    ScriptedServer proxy([&](ScriptedPeer& peer) {
        peer.receive_until("\r\n\r\n");
        peer.send("HTTP/1.1 403 Forbidden\r\nX: 1\n" + forged + "\r\n\r\n");
    });
    // Clearing first keeps lines from earlier tests out of the search below.
    qv::test::CapturedLog::instance().clear();
    EXPECT_EQ(connect_through(proxy_at(ProxySetting::Http, proxy.address()),
                              limits_expecting("connect_error")),
              "connect_error");
    std::vector<std::string> refusals;
    for (const std::string& line : qv::test::CapturedLog::instance().lines()) {
        if (line.find("HTTP proxy connection failed") != std::string::npos) {
            refusals.push_back(line);
        }
    }
    // Exactly one matching line: the expected text shows the proxy's \r and \n written as visible
    // escapes, so the forged text cannot begin a log line of its own.
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0],
              "400 HTTP proxy connection failed: HTTP/1.1 403 Forbidden\\r\\nX: 1\\n" + forged);
}

// A full GET through the HTTP tunnel, where one script plays both the proxy and the target server
// on the same connection.
TEST(HttpProxyTest, ExchangeRunsThroughTheTunnel) {
    Received received;
    ScriptedServer proxy([&](ScriptedPeer& peer) {
        received.add(peer.receive_until("\r\n\r\n"));
        peer.send("HTTP/1.1 200 Connection established\r\n\r\n");
        received.add(peer.receive_until("\r\n\r\n"));
        peer.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntunnel");
    });
    WebClient client(proxy_at(ProxySetting::Http, proxy.address()), Uri("http://localhost:8080/"),
                     false);
    std::ostringstream body;
    EXPECT_EQ(failure_of([&] { client.get(Uri("http://localhost:8080/x?y=1"), "", &body); }),
              "none");
    EXPECT_EQ(body.str(), "tunnel");
    // The CONNECT names host and port, while the GET inside the tunnel carries only path and
    // query, plus Host and Connection: close headers.
    EXPECT_EQ(received.items(),
              (std::vector<std::string>{
                  "CONNECT localhost:8080 HTTP/1.0\r\n\r\n",
                  "GET /x?y=1 HTTP/1.1\r\nConnection: close\r\nHost: localhost\r\n\r\n"}));
}

// Only the first reply opens the tunnel; a different status byte, a different first byte or a
// reply shorter than eight bytes each give ProxyException, and silence gives connect_timeout.
TEST(Socks4ProxyTest, RepliesDecideWhetherTheTunnelOpens) {
    struct Case {
        const char* name;
        std::string reply;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"granted", "\x00\x5A\x00\x00\x00\x00\x00\x00"s, "none"},
        {"rejected", "\x00\x5B\x00\x00\x00\x00\x00\x00"s, "ProxyException"},
        {"unreachable", "\x00\x5C\x00\x00\x00\x00\x00\x00"s, "ProxyException"},
        {"unknown code", "\x00\x42\x00\x00\x00\x00\x00\x00"s, "ProxyException"},
        {"bad version", "\x04\x5A\x00\x00\x00\x00\x00\x00"s, "ProxyException"},
        {"cut short", "\x00\x5A\x00"s, "ProxyException"},
        {"silent", "", "connect_timeout"},
    };
    for (const Case& c : cases) {
        Received received;
        ScriptedServer proxy([&](ScriptedPeer& peer) {
            // Nine bytes are the whole request checked below; the user name given in the setting
            // is not among them.
            received.add(peer.receive(9));
            peer.send(c.reply);
            if (c.reply.empty()) {
                peer.stay_silent();
            }
        });
        EXPECT_EQ(connect_through(proxy_at(ProxySetting::Socks4, proxy.address(), "user"),
                                  limits_expecting(c.failure)),
                  c.failure)
            << c.name;
        // Version 4, CONNECT, port 9, 127.0.0.1 and an empty user id.
        EXPECT_EQ(received.items_when(1),
                  std::vector<std::string>{"\x04\x01"s + kPortNine + "\x7F\x00\x00\x01\x00"s})
            << c.name;
    }
}

TEST(Socks4ProxyTest, TargetTravelsAsItsFirstIpv4Address) {
    Received received;
    ScriptedServer proxy([&](ScriptedPeer& peer) {
        // The second connect below sends nothing, so receive returns empty and the script records
        // and answers nothing.
        if (const std::string request = peer.receive(9); !request.empty()) {
            received.add(request);
            peer.send("\x00\x5A\x00\x00\x00\x00\x00\x00"s);
        }
    });
    using boost::asio::ip::make_address;
    using Endpoint = boost::asio::ip::tcp::endpoint;
    Endpoints target_addresses{Endpoint(make_address("::1"), 443),
                               Endpoint(make_address("127.0.0.2"), 443),
                               Endpoint(make_address("127.0.0.3"), 443)};
    // Only the target host is faked; the proxy's own address still goes through
    // resolve_with_system.
    auto resolver = [&](const std::string& host, const std::string& service) {
        return host == "localhost" ? target_addresses : resolve_with_system(host, service);
    };
    const ProxySetting setting = proxy_at(ProxySetting::Socks4, proxy.address());
    EXPECT_EQ(
        connect_through(setting, limits_expecting("none"), Uri("http://localhost:443/"), resolver),
        "none");
    EXPECT_EQ(received.items(), std::vector<std::string>{"\x04\x01\x01\xBB\x7F\x00\x00\x02\x00"s});

    // Without any IPv4 address nothing is sent to the proxy.
    target_addresses.resize(1);
    EXPECT_EQ(connect_through(setting, limits_expecting("ProxyException"),
                              Uri("http://localhost:443/"), resolver),
              "ProxyException");
    // Still the single request from the first connect: this failure comes before anything reaches
    // the proxy.
    EXPECT_EQ(received.items().size(), 1u);
}

// A SOCKS5 proxy that answers the method offer, a login (when it chose one) and
// the CONNECT request with the given replies, recording what it received.
ScriptedServer::Script socks5_script(Received& received, std::string method, std::string login,
                                     std::string connect) {
    // Captures received by reference and the replies by value; each test declares its Received
    // before the server, so the recorder is destroyed after the server.
    return [&received, method, login, connect](ScriptedPeer& peer) {
        received.add(peer.receive(4));
        peer.send(method);
        // Only the method reply the login cases use leads to a login exchange; any other reply
        // goes straight to reading the CONNECT request.
        if (method == "\x05\x02"s) {
            // The first two bytes end with the user name's length, which sets how many name bytes
            // to read; the password's length byte then sets its size, so logins of any length are
            // read whole.
            std::string request = peer.receive(2);
            request += peer.receive(static_cast<unsigned char>(request.back()));
            const std::string password_length = peer.receive(1);
            request +=
                password_length + peer.receive(static_cast<unsigned char>(password_length[0]));
            received.add(request);
            peer.send(login);
            // A login reply under two bytes ends the script and closes the connection while the
            // client still waits for the rest.
            if (login.size() < 2) {
                return;  // a reply cut short
            }
        }
        // Five bytes reach the host length byte, and host plus two port bytes follow. After a
        // refused login or method the client sends no request, fewer than five bytes arrive, and
        // nothing is recorded.
        std::string request = peer.receive(5);
        if (request.size() == 5) {
            request += peer.receive(static_cast<unsigned char>(request[4]) + 2);
            received.add(request);
            peer.send(connect);
        }
        // An empty CONNECT reply leaves the connection open and silent, for the timeout case.
        if (connect.empty()) {
            peer.stay_silent();
        }
    };
}

// The client's method offer, the same in every case whether or not credentials are set.
const std::string kOffer = "\x05\x02\x00\x02"s;
const std::string kConnectRequest = "\x05\x01\x00\x03\x09"s + "127.0.0.1" + kPortNine;
// The reply that opens the tunnel, used as the CONNECT answer in every negotiation case.
const std::string kGranted = "\x05\x00\x00\x01\x7F\x00\x00\x01\x04\x00"s;

TEST(Socks5ProxyTest, NegotiationSendsCredentialsOnlyWhenAsked) {
    struct Case {
        const char* name;
        std::string user, password, method, login;
        std::string failure;
        std::vector<std::string> received;
    };
    // The login request is each field after a one-byte length, so an empty user and password
    // become two zero lengths. Refused or cut logins send no CONNECT, and refused or unoffered
    // methods record only the offer. "\x03" "bad" is split because a hex escape would otherwise
    // swallow the hex digits b, a and d.
    const std::vector<Case> cases = {
        {"no login chosen", "u", "p", "\x05\x00"s, "", "none", {kOffer, kConnectRequest}},
        {"login accepted",
         "user",
         "pw",
         "\x05\x02"s,
         "\x01\x00"s,
         "none",
         {kOffer, "\x01\x04user\x02pw"s, kConnectRequest}},
        {"empty login",
         "",
         "",
         "\x05\x02"s,
         "\x01\x00"s,
         "none",
         {kOffer, "\x01\x00\x00"s, kConnectRequest}},
        {"login refused",
         "user",
         "bad",
         "\x05\x02"s,
         "\x01\x01"s,
         "AuthenticationFailed",
         {kOffer,
          "\x01\x04user\x03"
          "bad"s}},
        {"login reply cut",
         "user",
         "pw",
         "\x05\x02"s,
         "\x01"s,
         "read_error",
         {kOffer, "\x01\x04user\x02pw"s}},
        {"both methods refused", "", "", "\x05\xFF"s, "", "ParseException", {kOffer}},
        {"method not offered", "", "", "\x05\x01"s, "", "ParseException", {kOffer}},
        {"bad version", "", "", "\x04\x00"s, "", "ParseException", {kOffer}},
        {"silent", "", "", "", "", "connect_timeout", {kOffer}},
    };
    for (const Case& c : cases) {
        Received received;
        ScriptedServer proxy(socks5_script(received, c.method, c.login, kGranted));
        EXPECT_EQ(
            connect_through(proxy_at(ProxySetting::Socks5, proxy.address(), c.user, c.password),
                            limits_expecting(c.failure)),
            c.failure)
            << c.name;
        // The expected list's size is the count handed to items_when, so cases that stop early
        // expect fewer records.
        EXPECT_EQ(received.items_when(c.received.size()), c.received) << c.name;
    }
}

TEST(Socks5ProxyTest, ConnectRepliesDecideWhetherTheTunnelOpens) {
    struct Case {
        std::string reply;
        std::string failure;
    };
    // The three bound-address forms are read through to the port before success; each listed error
    // code maps to its own exception name and an unlisted one to ProxyException. The refusal with
    // an unknown address type shows the code is judged before the address length is needed.
    const std::vector<Case> cases = {
        {kGranted, "none"},
        {"\x05\x00\x00\x03\x04host\x01\xBB"s, "none"},
        {"\x05\x00\x00\x04"s + std::string(16, '\x00') + "\x01\xBB"s, "none"},
        {"\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00"s, "ProxySocksServerFailedException"},
        {"\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s, "ProxyConnectNotAllowedException"},
        {"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s, "ProxyNetworkUnreachableException"},
        {"\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00"s, "ProxyHostUnreachableException"},
        {"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s, "ProxyConnectionRefusedException"},
        {"\x05\x06\x00\x01\x00\x00\x00\x00\x00\x00"s, "ProxyTTLExpiredException"},
        {"\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s, "ProxyCommandNotSupportedException"},
        {"\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00"s, "ProxyAddressNotSupportedException"},
        {"\x05\x09\x00\x01\x00\x00\x00\x00\x00\x00"s, "ProxyException"},
        // An address type nobody defined: the reply's length is unknown.
        {"\x05\x00\x00\x09\x00\x00\x00\x00"s, "ProxyResponseErrorException"},
        {"\x05\x05\x00\x09"s, "ProxyConnectionRefusedException"},
        // Cut short inside the bound address, and inside the head.
        {"\x05\x00\x00\x01\x7F\x00"s, "ProxyException"},
        {"\x05\x00\x00\x03\x09"
         "abc"s,
         "ProxyException"},
        {"\x05"s, "ProxyException"},
    };
    for (const Case& c : cases) {
        Received received;
        // The method reply that needs no login, so every case goes straight to the CONNECT
        // exchange.
        ScriptedServer proxy(socks5_script(received, "\x05\x00"s, "", c.reply));
        EXPECT_EQ(connect_through(proxy_at(ProxySetting::Socks5, proxy.address()),
                                  limits_expecting(c.failure)),
                  c.failure)
            << testing::PrintToString(c.reply);
    }
}

TEST(Socks5ProxyTest, FieldsBeyondOneByteLengthAreRefused) {
    const std::string long_text(256, 'a');
    const std::string longest(255, 'a');
    // A field of 256 bytes cannot fit its one-byte length.
    EXPECT_EQ(failure_of([&] { WebClientProxySocks5Authenticate().BuildRequest(long_text, ""); }),
              "ParameterException");
    EXPECT_EQ(failure_of([&] { WebClientProxySocks5Authenticate().BuildRequest("", long_text); }),
              "ParameterException");
    // One leading byte plus a length byte before each field: 1 + 1 + 255 + 1 + 255 = 513.
    EXPECT_EQ(WebClientProxySocks5Authenticate().BuildRequest(longest, longest).size(), 513u);
    EXPECT_EQ(failure_of([&] {
                  WebClientProxySocks5EndConnect().BuildRequest(Uri("http://" + long_text + "/"));
              }),
              "ParameterException");
    // Laid out like kConnectRequest: four head bytes, the length byte, 255 host bytes and two port
    // bytes, 4 + 1 + 255 + 2 = 262.
    EXPECT_EQ(
        WebClientProxySocks5EndConnect().BuildRequest(Uri("http://" + longest + ":65535/")).size(),
        262u);
    // A port above 65535 is no address at all (Uri); 0 is one no connection takes.
    EXPECT_EQ(
        failure_of([&] { WebClientProxySocks5EndConnect().BuildRequest(Uri("http://h:0/")); }),
        "ParameterException");
}

}  // namespace
}  // namespace qv::web
