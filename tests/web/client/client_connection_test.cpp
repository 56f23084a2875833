// Resolution and TCP connect of the client connection, with a resolver that the
// tests script: which name is resolved, how addresses are tried in turn, and
// that every stage ends within its time limit.
#include "web/client/client_connection.hpp"

#include "support/free_port.hpp"
#include "web/client/connect_runner.hpp"
#include "web/peers/scripted_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/system/system_error.hpp>

#include <string>
#include <utility>
#include <vector>

namespace qv::web {
namespace {

using boost::asio::ip::make_address;
using Endpoint = boost::asio::ip::tcp::endpoint;
using test::proxy_at;
using test::run_connect;

// One-second limits keep the timeout cases of these tests short.
TransportLimits short_limits() {
    TransportLimits limits;
    limits.connect = std::chrono::seconds(1);
    limits.handshake = std::chrono::seconds(1);
    return limits;
}

Endpoint loopback(unsigned short port) {
    return Endpoint(make_address("127.0.0.1"), port);
}

// Answers every name with the same addresses and counts the questions.
struct FixedResolver {
    Endpoints answer;
    std::vector<std::pair<std::string, std::string>> asked;

    // The lambda captures this, so the resolver must outlive the connection; an empty answer
    // throws host_not_found, which the connection reports as dns_error.
    NameResolver function() {
        return [this](const std::string& host, const std::string& service) {
            asked.emplace_back(host, service);
            if (answer.empty()) {
                throw boost::system::system_error(boost::asio::error::host_not_found);
            }
            return answer;
        };
    }
};

// Each call gets its own io_context and connection, and run_connect drives the connect to its end
// and records how it failed and how often the handler was called.
test::ConnectOutcome connect_with(FixedResolver& resolver,
                                  const ProxySetting& proxy = ProxySetting(),
                                  const std::string& target = "http://localhost/") {
    boost::asio::io_context io;
    auto connection = boost::make_shared<ClientConnection>(io, proxy, Uri(target), false,
                                                           short_limits(), resolver.function());
    return run_connect(*connection);
}

TEST(ClientConnectionTest, ResolvesProxyInsteadOfTargetAndDefaultPorts) {
    struct Case {
        std::string target;
        ProxySetting proxy;
        std::pair<std::string, std::string> resolved;
    };
    // Without a proxy the target is resolved with its scheme's default port, the scheme matched
    // case-insensitively, an explicit port kept and IPv6 brackets stripped; with an Http, Socks4
    // or Socks5 proxy the proxy's host and port are resolved instead, and a proxy of type None is
    // ignored even with an address.
    const std::vector<Case> cases = {
        {"https://localhost/", ProxySetting(), {"localhost", "443"}},
        {"http://localhost/", ProxySetting(), {"localhost", "80"}},
        {"HTTPS://localhost:8443/", ProxySetting(), {"localhost", "8443"}},
        {"https://[::1]/", ProxySetting(), {"::1", "443"}},
        {"https://localhost/",
         proxy_at(ProxySetting::Http, "127.0.0.2:3128"),
         {"127.0.0.2", "3128"}},
        {"https://localhost/",
         proxy_at(ProxySetting::Socks4, "127.0.0.3:1080"),
         {"127.0.0.3", "1080"}},
        {"https://localhost/",
         proxy_at(ProxySetting::Socks5, "127.0.0.4:1080"),
         {"127.0.0.4", "1080"}},
        {"https://localhost/",
         proxy_at(ProxySetting::None, "127.0.0.5:1080"),
         {"localhost", "443"}},
    };
    for (const Case& c : cases) {
        // The empty answer ends each attempt at resolution, so only the question asked is
        // compared.
        FixedResolver resolver;  // answers nothing
        const test::ConnectOutcome outcome = connect_with(resolver, c.proxy, c.target);
        EXPECT_EQ(outcome.failure, "dns_error") << c.target;
        EXPECT_EQ(outcome.calls, 1);
        ASSERT_EQ(resolver.asked.size(), 1u) << c.target;
        EXPECT_EQ(resolver.asked[0], c.resolved) << c.target;
    }
}

TEST(ClientConnectionTest, AddressesAreTriedInTurnUntilOneAccepts) {
    // listening accepts, refusing is a free port so a connect to it is refused, and unanswered
    // never answers, so a connect to it runs into the connect limit.
    const qv::test::PortHolder listening;
    const unsigned short refusing = qv::test::free_port();
    const test::UnansweredPort unanswered;
    struct Case {
        const char* name;
        Endpoints addresses;
        std::string failure;
    };
    // The failure reported is that of the last address tried: refused then unanswered gives
    // connect_timeout, the reverse gives connect_error, and an IPv6 address refused first does not
    // stop the IPv4 one from being tried.
    const std::vector<Case> cases = {
        {"first accepts", {loopback(listening.port())}, "none"},
        {"refused, then accepted", {loopback(refusing), loopback(listening.port())}, "none"},
        {"unanswered, then accepted",
         {loopback(unanswered.port()), loopback(listening.port())},
         "none"},
        {"all refuse", {loopback(refusing), loopback(refusing)}, "connect_error"},
        {"refused, then unanswered",
         {loopback(refusing), loopback(unanswered.port())},
         "connect_timeout"},
        {"unanswered, then refused",
         {loopback(unanswered.port()), loopback(refusing)},
         "connect_error"},
        {"other family refused first",
         {Endpoint(make_address("::1"), refusing), loopback(listening.port())},
         "none"},
    };
    for (const Case& c : cases) {
        FixedResolver resolver{c.addresses, {}};
        const test::ConnectOutcome outcome = connect_with(resolver);
        EXPECT_EQ(outcome.failure, c.failure) << c.name;
        EXPECT_EQ(outcome.calls, 1) << c.name;
    }
}

TEST(ClientConnectionTest, FailureNamesTheCallThePeerAndTheErrorCode) {
    const unsigned short refusing = qv::test::free_port();
    FixedResolver resolver{{loopback(refusing)}, {}};
    boost::asio::io_context io;
    auto connection = boost::make_shared<ClientConnection>(
        io, ProxySetting(), Uri("http://localhost/"), false, short_limits(), resolver.function());
    boost::exception_ptr failure;
    // connect reports through its handler with an exception_ptr instead of throwing; io.run()
    // returns once the attempt is over.
    connection->connect([&](boost::exception_ptr error) { failure = error; });
    io.run();
    try {
        boost::rethrow_exception(failure);
    } catch (const connect_error& error) {
        // The error carries the failing call, the peer as address and port, and the error code
        // with its category and text.
        EXPECT_EQ(*boost::get_error_info<ErrorCall>(error), "connect");
        EXPECT_EQ(*boost::get_error_info<ErrorPeer>(error),
                  "127.0.0.1:" + std::to_string(refusing));
        EXPECT_EQ(*boost::get_error_info<ErrorCode>(error), "system:111 Connection refused");
        // All of it in the one description the log shows.
        const std::string description = boost::diagnostic_information(error);
        EXPECT_NE(description.find("system:111 Connection refused"), std::string::npos);
    } catch (...) {
        ADD_FAILURE() << "not a connect_error: " << qv::describe_current_exception();
    }
}

TEST(ClientConnectionTest, ConnectedConnectionIsReusedWithoutNetwork) {
    const qv::test::PortHolder listening;
    FixedResolver resolver{{loopback(listening.port())}, {}};
    boost::asio::io_context io;
    auto connection = boost::make_shared<ClientConnection>(
        io, ProxySetting(), Uri("http://localhost/"), false, short_limits(), resolver.function());
    EXPECT_EQ(run_connect(*connection).failure, "none");
    // Kept to show that a later connect reuses this very socket.
    const auto socket = connection->get_socket();
    EXPECT_TRUE(connection->is_connected());

    // A connection already connected completes at once: no second question to the resolver and the
    // same socket.
    const test::ConnectOutcome again = run_connect(*connection);
    EXPECT_EQ(again.failure, "none");
    EXPECT_EQ(again.calls, 1);
    EXPECT_EQ(resolver.asked.size(), 1u);
    EXPECT_EQ(connection->get_socket(), socket);

    // After close the connection counts as unconnected, so the next connect resolves the name
    // again.
    connection->close();
    EXPECT_FALSE(connection->is_connected());
    EXPECT_EQ(run_connect(*connection).failure, "none");
    EXPECT_EQ(resolver.asked.size(), 2u);
}

TEST(ClientConnectionTest, ProxyHandshakeThatNeverEndsIsBounded) {
    // Accepts, then trickles one byte of an answer that never ends.
    test::ScriptedServer proxy([](test::ScriptedPeer& peer) {
        peer.receive_until("\r\n\r\n");
        peer.send("H");
        peer.stay_silent();
    });
    FixedResolver resolver{{loopback(proxy.port())}, {}};
    const test::ConnectOutcome outcome =
        connect_with(resolver, proxy_at(ProxySetting::Http, proxy.address()));
    // The unfinished proxy reply ends as connect_timeout within the short limits instead of
    // waiting forever.
    EXPECT_EQ(outcome.failure, "connect_timeout");
}

}  // namespace
}  // namespace qv::web
