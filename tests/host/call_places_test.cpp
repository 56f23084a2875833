// Who holds the places of the calls that wait, and until when: a call handed
// over by a link's forwarder keeps its place until it ends, whatever the
// forwarder does, while a page's call leaves with its page; and one page
// holds no more than its share of a server's places, so that the calls of
// other pages are still taken, on either server, and answered in their turn,
// which comes after one turn of each other site with calls waiting.
#include "client_api/simulator_log.hpp"
#include "host/host_request_handler.hpp"
#include "host/running_host.hpp"
#include "simulator/auth_service.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "web/peers/scripted_server.hpp"
#include "web/server/server_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tevrin::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv::web::test::ServerPeer;
using ::testing::HasSubstr;

// Far more than an answer at once takes, far less than any wait behind a call.
constexpr auto kAtOnce = 100ms;

std::size_t log_lines_with(const std::string& text) {
    std::size_t found = 0;
    for (const std::string& line : qv::test::CapturedLog::instance().lines()) {
        found += line.find(text) != std::string::npos ? 1U : 0U;
    }
    return found;
}

std::string associate(const std::string& customer, const std::string& api) {
    return "/api/2/associate.json?customerId=" + customer + "&sessionId=s&api=" + api;
}

// A GET with the headers given, as raw text.
std::string request(const std::string& target, const std::string& headers = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

std::vector<std::string> customers_heard(const qv::test::AuthServiceSimulator& simulator) {
    std::vector<std::string> heard;
    for (const std::string& data : qv::test::data_sent_to(simulator.log(), "associate")) {
        const std::size_t at = data.find("\"customerId\":\"");
        heard.push_back(at == std::string::npos
                            ? data
                            : data.substr(at + 14, data.find('"', at + 14) - at - 14));
    }
    return heard;
}

// One call on a connection of its own. Its answer is read on a thread of its
// own once asked for; a call that is to leave is closed without.
class PendingCall {
public:
    PendingCall(unsigned short port, bool tls)
        : tls_(tls), peer_(std::make_shared<ServerPeer>(port, tls)) {}
    void send(const std::string& bytes) {
        sent_ = Clock::now();
        peer_->send(bytes);
    }
    void close() { peer_->close(); }
    bool tls() const { return tls_; }
    bool answered_within(std::chrono::milliseconds limit) {
        return answer().wait_for(limit) == std::future_status::ready;
    }
    // From the request to the end of the answer; once answered.
    Clock::duration took() { return answer().get().second - sent_; }
    std::string body() {
        const std::string& raw = answer().get().first;
        const std::size_t end = raw.find("\r\n\r\n");
        return end == std::string::npos ? raw : raw.substr(end + 4);
    }

private:
    using Answer = std::pair<std::string, Clock::time_point>;
    std::shared_future<Answer>& answer() {
        if (!answer_.valid()) {
            answer_ = std::async(std::launch::async, [peer = peer_] {
                          std::string raw = peer->read_to_end();
                          return Answer(std::move(raw), Clock::now());
                      }).share();
        }
        return answer_;
    }

    bool tls_;
    std::shared_ptr<ServerPeer> peer_;
    Clock::time_point sent_;
    std::shared_future<Answer> answer_;
};

class CallPlacesTest : public ::testing::Test {
protected:
    CallPlacesTest() { qv::test::CapturedLog::instance(); }

    // A call on the plain or the TLS server, kept until the host has ended,
    // which answers or closes whatever still waits when a test fails.
    PendingCall* send(bool tls, const std::string& bytes) {
        HostService& host = running_.host();
        auto& call = calls_.emplace_back(
            std::make_unique<PendingCall>(tls ? host.tls_port() : host.plain_port(), tls));
        call->send(bytes);
        return call.get();
    }

    std::vector<std::unique_ptr<PendingCall>> calls_;

    test::HostEnvironment environment_;
    qv::test::AuthServiceSimulator simulator_;
    // Accepts and never says a word: the exchange with it holds the turn.
    std::optional<qv::web::test::ScriptedServer> silent_{
        std::in_place, [](qv::web::test::ScriptedPeer& peer) { peer.stay_silent(); }};
    test::RunningHost running_{20s};
};

// Both callers leave while their calls wait for their turn behind an exchange
// that a silent service drags out: the page's call leaves the line, the call
// of the link's forwarder keeps its place and reaches its service in its turn.
TEST_F(CallPlacesTest, ALinksCallRunsToItsEndAfterItsForwarderLeft) {
    const std::string silent_api = "https://" + silent_->address() + "/clientapi/5";
    const auto holding = send(false, request(associate("c-holding", silent_api)));
    ASSERT_TRUE(silent_->wait_for_connections(1));
    simulator_.plan(R"([{}, {"data": {}}])");
    const std::string link_header = std::string(kLinkCallHeader) + ": 1\r\n";
    const auto link = send(false, request(associate("c-link", simulator_.base_uri()), link_header));
    const auto page = send(false, request(associate("c-page", simulator_.base_uri())));
    std::this_thread::sleep_for(200ms);
    const std::size_t went_on = log_lines_with("the work goes on");
    link->close();
    page->close();
    EXPECT_TRUE(
        qv::test::eventually([&] { return log_lines_with("the work goes on") > went_on; }, 5s));
    EXPECT_TRUE(qv::test::eventually(
        [&] { return log_lines_with("not run: its page has gone") == 1; }, 5s));

    silent_.reset();
    EXPECT_EQ(holding->body(), R"({"statusCode":400})");
    EXPECT_TRUE(qv::test::eventually(
        [&] { return customers_heard(simulator_) == std::vector<std::string>{"c-link"}; }, 10s));
}

// A site whose pages call from many host names, schemes and ports at once (a
// browser counts the connections of each), and from script elements that send
// only a Referer, fills its share of each server's places and no more: of one
// call more than its share on each server, one is answered 400 at once, in
// its format, with a line that names its site; another site's calls are taken
// on both servers and answered once the first site's calls ahead of them have
// ended.
TEST_F(CallPlacesTest, ASiteBeyondItsShareIsRefusedAndOthersAreAnsweredInTheirTurn) {
    const std::string hoarder_target =
        "/api/2/associate.jsonp?callback=cb&customerId=c-held&sessionId=s&api=https://" +
        silent_->address() + "/clientapi/5";
    const std::vector<std::string> hoarder_headers = {
        "Origin: http://hoarder.example\r\n",
        "Origin: https://w1.hoarder.example\r\n",
        "Origin: https://w2.hoarder.example:8443\r\n",
        "Origin: http://w3.w4.hoarder.example:81\r\n",
        "Referer: https://w5.hoarder.example/page.html\r\n",
    };
    std::vector<PendingCall*> held;
    for (const bool tls : {false, true}) {
        for (std::size_t i = 0; i <= qv::web::ServerLimits().deferred_per_share; ++i) {
            held.push_back(
                send(tls, request(hoarder_target, hoarder_headers[i % hoarder_headers.size()])));
            held.back()->answered_within(0ms);
        }
    }
    ASSERT_TRUE(silent_->wait_for_connections(1));
    std::vector<PendingCall*> refused;
    const auto answered = [&] {
        refused.clear();
        for (PendingCall* call : held) {
            if (call->answered_within(0ms)) {
                refused.push_back(call);
            }
        }
        return refused.size();
    };
    EXPECT_TRUE(qv::test::eventually([&] { return answered() == 2; }, 5s));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(answered(), 2u);
    EXPECT_NE(refused[0]->tls(), refused[1]->tls());
    for (PendingCall* call : refused) {
        EXPECT_EQ(call->body(), R"(cb( {"statusCode":400} );)");
        EXPECT_LT(call->took(), kAtOnce);
    }
    EXPECT_EQ(log_lines_with("associate: refused, as many calls of the site hoarder.example "
                             "wait as one site may"),
              2u);

    simulator_.plan(R"([{}, {"data": {}}, {"data": {}}])");
    std::vector<PendingCall*> others;
    for (const bool tls : {false, true}) {
        others.push_back(
            send(tls, request(associate(tls ? "c-tls" : "c-plain", simulator_.base_uri()),
                              "Origin: http://127.0.0.1:8081\r\n")));
    }
    for (const auto& other : others) {
        EXPECT_FALSE(other->answered_within(300ms));
    }
    silent_.reset();
    for (const auto& call : held) {
        EXPECT_EQ(call->body(), R"(cb( {"statusCode":400} );)");
    }
    for (const auto& other : others) {
        EXPECT_EQ(other->body(), R"({"statusCode":200})");
    }
    EXPECT_EQ(customers_heard(simulator_), (std::vector<std::string>{"c-plain", "c-tls"}));
}

// One site's calls queued first keep another site's call waiting for one turn
// of theirs at most, not for all of them: with a service that takes a second
// over each call, the other site's call, sent once the first site's share of
// calls waits, is the second the service hears and is answered within about
// two turns, where waiting behind every call ahead would take sixteen.
TEST_F(CallPlacesTest, ACallWaitsOneTurnPerOtherSiteNotForEveryCallAhead) {
    const std::size_t share = qv::web::ServerLimits().deferred_per_share;
    std::string plan = "[{}";
    for (std::size_t i = 0; i <= share; ++i) {
        plan += R"(, {"data": {}, "delay": 1})";
    }
    simulator_.plan(plan + "]");
    for (std::size_t i = 0; i < share; ++i) {
        send(false, request(associate("c-busy", simulator_.base_uri()),
                            "Origin: https://busy.example\r\n"));
    }
    ASSERT_TRUE(qv::test::eventually([&] { return customers_heard(simulator_).size() == 1; }, 5s));
    std::this_thread::sleep_for(200ms);  // every call of the busy site has its place by now
    const auto other = send(false, request(associate("c-other", simulator_.base_uri()),
                                           "Origin: https://other.example\r\n"));
    ASSERT_TRUE(other->answered_within(4s)) << "the other site's call waited for every call ahead";
    EXPECT_EQ(other->body(), R"({"statusCode":200})");
    EXPECT_LT(other->took(), 3s);
    const std::vector<std::string> heard = customers_heard(simulator_);
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[1], "c-other");
}

// Links' calls count apart from every site's, and those whose forwarder has
// left hold only the few places set apart for them: beyond those a new link's
// call ends its connection at once without a reply, with a line in the log,
// while a page's call (here one from no site, whose share links' calls once
// filled) is still taken and answered in its turn.
TEST_F(CallPlacesTest, LinksWhoseForwarderLeftHoldNoPlaceAPageNeeds) {
    const std::string silent_api = "https://" + silent_->address() + "/clientapi/5";
    const auto holding = send(false, request(associate("c-holding", silent_api)));
    ASSERT_TRUE(silent_->wait_for_connections(1));
    const std::string link_header = std::string(kLinkCallHeader) + ": 1\r\n";
    const qv::web::ServerLimits limits;
    const std::size_t went_on = log_lines_with("the work goes on");
    const std::size_t not_run =
        log_lines_with("link's call not run: as many links' calls run on after their forwarder");
    for (std::size_t i = 0; i <= limits.deferred_per_share; ++i) {
        const std::size_t settled =
            log_lines_with("the work goes on") + log_lines_with("link's call not run");
        const auto link = send(false, request(associate("c-link", silent_api), link_header));
        link->close();
        ASSERT_TRUE(qv::test::eventually(
            [&] {
                return log_lines_with("the work goes on") + log_lines_with("link's call not run") >
                       settled;
            },
            5s));
    }
    EXPECT_EQ(log_lines_with("the work goes on") - went_on, limits.beyond_peer);
    EXPECT_EQ(log_lines_with("link's call not run: as many links' calls run on after their "
                             "forwarder left as this server lets run") -
                  not_run,
              limits.deferred_per_share + 1 - limits.beyond_peer);

    simulator_.plan(R"([{}, {"data": {}}])");
    const auto page = send(false, request(associate("c-page", simulator_.base_uri())));
    const auto link = send(false, request(associate("c-link", silent_api), link_header));
    EXPECT_EQ(link->body(), "");
    EXPECT_LT(link->took(), kAtOnce);
    EXPECT_FALSE(page->answered_within(300ms));

    silent_.reset();
    EXPECT_EQ(holding->body(), R"({"statusCode":400})");
    EXPECT_EQ(page->body(), R"({"statusCode":200})");
    EXPECT_EQ(customers_heard(simulator_), std::vector<std::string>{"c-page"});
}

}  // namespace
}  // namespace tevrin::host
