// A call opened by a "tevrin:" link, with the program itself as the link's
// forwarder: the forwarder ends within its own limit, and the running agent
// carries the call out to its end all the same: an associate waiting behind a
// slow service, a task question that waits for the user.
//
// The forwarder tries the edition's fixed ports, so each test takes a network
// of its own where it can, and needs the first ports free where it cannot.

#include "agent_process.hpp"

#include "client_api/simulator_log.hpp"
#include "core/encoding.hpp"
#include "simulator/auth_service.hpp"
#include "support/eventually.hpp"
#include "support/glib_complaints.hpp"
#include "support/network_namespace.hpp"
#include "support/x_session.hpp"
#include "ui/product_setting.hpp"
#include "web/server/loopback_client.hpp"
#include "web/server/server_limits.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv::test::XSession;
using tevrin::test::AgentEnvironment;
using tevrin::test::AgentProcess;

// The forwarder waits this long for the answer before it ends.
constexpr auto kForwarderWait = 10s;

std::string tevrin_uri(const std::string& path) {
    return "tevrin:" + qv::base64_encode(path);
}

// True when the links of this test reach the agent it starts: in a network of
// its own, or where none of the forwarder's first ports has a listener.
bool own_ports() {
    if (qv::test::enter_own_network_namespace()) {
        return true;
    }
    const std::vector<std::uint16_t> ports = settings::ProductSetting().plain_server_ports();
    return std::none_of(ports.begin(), ports.begin() + 3, [](std::uint16_t port) {
        return qv::web::test::LoopbackClient::connect_error(port) == 0;
    });
}

// The customers whose "associate" data reached the service, in its order.
std::vector<std::string> customers_heard(const std::string& log) {
    std::vector<std::string> heard;
    for (const std::string& data : qv::test::data_sent_to(log, "associate")) {
        const std::size_t at = data.find("\"customerId\":\"");
        if (at != std::string::npos) {
            heard.push_back(data.substr(at + 14, data.find('"', at + 14) - at - 14));
        }
    }
    return heard;
}

// A page's associate holds the turn for 16 s, its service taking 8 s for each
// reply; the link's associate, handed over as it began, waits behind it past
// the forwarder's end and reaches the service afterwards.
TEST(LinkCall, AnAssociateWaitingBehindASlowServiceCompletesAfterItsForwarderEnded) {
    if (!own_ports()) {
        GTEST_SKIP() << "one of the first three ports has a listener, and no network namespace "
                        "can be made";
    }
    AgentEnvironment environment;
    qv::test::AuthServiceSimulator simulator;
    AgentProcess agent;
    const auto listening = agent.wait_until_listening();
    simulator.plan(R"([{"delay": 8}, {"delay": 8, "data": {}}, {"data": {}}])");
    auto page = std::make_shared<qv::web::test::LoopbackClient>(listening.plain_port);
    page->send("GET /api/2/associate.json?customerId=c-page&sessionId=s&api=" +
               simulator.base_uri() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto page_answer = std::async(std::launch::async, [page] { return page->read_body(); });
    ASSERT_TRUE(qv::test::eventually(
        [&] { return !qv::test::parse_simulator_log(simulator.log()).empty(); }, 10s));

    const auto handed = Clock::now();
    AgentProcess forwarder({tevrin_uri("/api/2/associate.json?customerId=c-link&sessionId=s&api=" +
                                       simulator.base_uri())});
    EXPECT_EQ(forwarder.exit_code(kForwarderWait + 5s), 0);
    const auto forwarder_ended = Clock::now();
    EXPECT_GE(forwarder_ended - handed, kForwarderWait - 1s);
    // The page's exchange still holds the turn.
    EXPECT_EQ(customers_heard(simulator.log()), std::vector<std::string>{"c-page"});

    EXPECT_EQ(page_answer.get(), R"({"statusCode":200})");
    EXPECT_TRUE(qv::test::eventually(
        [&] {
            return customers_heard(simulator.log()) == std::vector<std::string>{"c-page", "c-link"};
        },
        10s));
    EXPECT_NE(environment.log().find("the work goes on"), std::string::npos);
    EXPECT_TRUE(environment.log_lines_of(forwarder.pid()).empty());
}

constexpr const char* kTask =
    R"({"id": "t-1", "title": "Sign in to Example Bank", )"
    R"("message": "Example Bank asks you to confirm a sign-in from Berlin at 10:42.", )"
    R"("user": "alice", "site": "bank.example", "timestamp": "1700000000000"})";

// The program on a desktop of its own: the person is xdotool.
class LinkCallOnADesktop : public ::testing::Test {
protected:
    // The network comes first: the desktop's sockets are made in it.
    const bool own_ports_ = own_ports();
    std::optional<XSession> session_;
    std::optional<AgentEnvironment> environment_;
    std::optional<qv::test::ScopedEnvironment> no_g_debug_;
    std::optional<qv::test::AuthServiceSimulator> simulator_;

    void SetUp() override {
        if (!own_ports_) {
            GTEST_SKIP() << "one of the first three ports has a listener, and no network "
                            "namespace can be made";
        }
        session_.emplace();
        environment_.emplace(true);
        no_g_debug_.emplace("G_DEBUG", std::nullopt);
        simulator_.emplace();
    }
};

// The question of a task opened by a link stays on screen after the forwarder
// has ended, until the user answers it; the answer reaches the service.
TEST_F(LinkCallOnADesktop, ATaskQuestionStaysUntilTheUserAnswersAndTheAnswerIsSent) {
    AgentProcess agent;
    agent.wait_until_listening();
    simulator_->plan(std::string(R"([{}, {"data": {"task": )") + kTask +
                     R"(}}, {"data": {"result": true}}])");
    AgentProcess forwarder(
        {tevrin_uri("/api/2/task.json?taskId=t-1&api=" + simulator_->base_uri())});
    ASSERT_TRUE(XSession::wait_for_window("Sign in to Example Bank", 30s)) << agent.output();
    EXPECT_EQ(forwarder.exit_code(kForwarderWait + 5s), 0);
    // A question whose call stopped would close within a second.
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(XSession::wait_for_window("Sign in to Example Bank", 1s));
    EXPECT_TRUE(qv::test::data_sent_to(simulator_->log(), "sign").empty());

    XSession::xdotool({"key", "alt+s"});
    std::vector<std::string> sent;
    EXPECT_TRUE(qv::test::eventually(
        [&] {
            sent = qv::test::data_sent_to(simulator_->log(), "sign");
            return !sent.empty();
        },
        10s));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"("taskState":"CONFIRMED")"), std::string::npos) << sent[0];
    EXPECT_FALSE(XSession::wait_for_window("Sign in to Example Bank", 1s));

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.exit_code(5s), 0);
    EXPECT_EQ(qv::test::glib_complaints(agent.output()), std::vector<std::string>{})
        << agent.output();
}

// While as many links' calls run on after their forwarder left as the agent
// lets run, the next link's call is not taken up: its forwarder says so on
// standard error and on the desktop, and ends at once with a failure.
TEST_F(LinkCallOnADesktop, ALinkTheAgentDoesNotTakeUpIsToldAndFails) {
    AgentProcess agent;
    const auto listening = agent.wait_until_listening();
    // The page's exchange holds the turn; the links' calls wait behind it.
    simulator_->plan(R"([{"delay": 20}])");
    auto page = std::make_shared<qv::web::test::LoopbackClient>(listening.plain_port);
    page->send("GET /api/2/associate.json?customerId=c-page&sessionId=s&api=" +
               simulator_->base_uri() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(qv::test::eventually(
        [&] { return !qv::test::parse_simulator_log(simulator_->log()).empty(); }, 10s));
    const std::size_t places_apart = qv::web::ServerLimits().beyond_peer;
    for (std::size_t i = 0; i < places_apart; ++i) {
        qv::web::test::LoopbackClient(listening.plain_port)
            .send(
                "GET /api/2/associate.json?customerId=c-link&sessionId=s&api=https://"
                "127.0.0.1:1/clientapi/5 HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Tevrin-Link: "
                "1\r\n\r\n");
    }
    const auto gone = [&] {
        std::size_t count = 0;
        const std::string log = environment_->log();
        for (std::size_t at = log.find("the work goes on"); at != std::string::npos;
             at = log.find("the work goes on", at + 1)) {
            ++count;
        }
        return count;
    };
    ASSERT_TRUE(qv::test::eventually([&] { return gone() == places_apart; }, 10s))
        << environment_->log();

    const auto handed = Clock::now();
    AgentProcess forwarder({tevrin_uri("/api/2/associate.json?customerId=c-late&sessionId=s&api=" +
                                       simulator_->base_uri())});
    EXPECT_EQ(forwarder.exit_code(kForwarderWait + 5s), 1);
    EXPECT_LT(Clock::now() - handed, kForwarderWait);
    EXPECT_EQ(forwarder.output().rfind("moskeldemo: the link was not carried out: the agent on "
                                       "127.0.0.1:" +
                                           std::to_string(listening.plain_port),
                                       0),
              0u)
        << forwarder.output();
    EXPECT_TRUE(XSession::wait_until(
        [&] {
            return session_->notifications().find("MoskelDemo did not carry out the link") !=
                   std::string::npos;
        },
        10s, nullptr))
        << session_->notifications();
    EXPECT_TRUE(qv::test::eventually(
        [&] {
            return environment_->log().find("link's call not run: as many links' calls run on") !=
                   std::string::npos;
        },
        5s))
        << environment_->log();

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.exit_code(10s), 0);
}

}  // namespace
