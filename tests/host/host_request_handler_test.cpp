// The request handler as a server drives it, through a reply channel of the
// test's own: one that lets the answer wait or not, and a later answer whose
// page leaves when the test says.
#include "host/host_request_handler.hpp"

#include "client_api/simulator_log.hpp"
#include "operations/configured_context.hpp"
#include "simulator/auth_service.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/scratch_directory.hpp"
#include "web/peers/scripted_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tevrin::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTask =
    R"({"id": "t-1", "title": "T", "message": "M", "user": "u", "site": "s", )"
    R"("timestamp": "1700000000000"})";

std::string content(const qv::web::WebReply& reply) {
    const auto buffer = reply.content().buffer();
    return {static_cast<const char*>(buffer.data()), buffer.size()};
}

// One request as its server sees it: answered at once, or later, or its
// connection ended without an answer (nothing).
class Exchange : public qv::web::ReplyChannel {
public:
    explicit Exchange(bool may_defer) : may_defer_(may_defer) {}

    qv::web::LaterReply defer() override {
        deferred_ = true;
        return qv::web::LaterReply(target_);
    }
    bool may_defer() const override { return may_defer_; }

    bool deferred() const { return deferred_; }
    // The page closes its connection.
    void leave() { target_->page.request_stop(); }
    std::shared_future<std::optional<std::string>> later() const { return target_->given_future; }

private:
    struct Target : qv::web::LaterReply::Target {
        void answer(qv::web::WebReply reply) override { settle(content(reply)); }
        void fail(std::exception_ptr) override { settle(std::nullopt); }
        std::stop_token abandoned() const override { return page.get_token(); }
        void settle(std::optional<std::string> text) {
            const std::lock_guard<std::mutex> lock(mutex);
            if (!settled) {
                settled = true;
                given.set_value(std::move(text));
            }
        }

        std::stop_source page;
        std::mutex mutex;
        bool settled = false;
        std::promise<std::optional<std::string>> given;
        std::shared_future<std::optional<std::string>> given_future = given.get_future().share();
    };

    bool may_defer_;
    bool deferred_ = false;
    std::shared_ptr<Target> target_ = std::make_shared<Target>();
};

class HostRequestHandlerTest : public ::testing::Test {
protected:
    HostRequestHandlerTest() {
        qv::test::CapturedLog::instance().clear();
        handler_->v2_service().set_user_wait_limit(20s);
        inquiry_ = context_->instance().inquiry_signal().connect(
            [this](boost::shared_ptr<qv::inquiry_waiter> waiter, std::stop_token withdrawn) {
                const std::lock_guard<std::mutex> lock(mutex_);
                questions_.push_back(Question{std::move(waiter), nullptr, std::move(withdrawn)});
                asked_.notify_all();
            });
        proximity_ = context_->instance().proximity_device_signal().connect(
            [this](boost::shared_ptr<boost::promise<qv::ProximityDevice>> promise,
                   std::stop_token withdrawn) {
                const std::lock_guard<std::mutex> lock(mutex_);
                questions_.push_back(Question{nullptr, std::move(promise), std::move(withdrawn)});
                asked_.notify_all();
            });
    }
    ~HostRequestHandlerTest() override {
        handler_->stop();
        handler_->join();
    }

    // Starts `target` (a GET) as a server would; the exchange tells what came of it.
    std::unique_ptr<Exchange> start(const std::string& target, bool may_defer = true) {
        auto exchange = std::make_unique<Exchange>(may_defer);
        qv::web::HttpRequest request{qv::web::Uri(target)};
        request.set_method("GET");
        handler_->start_request(request, reply_, *exchange);
        return exchange;
    }
    std::string associate(const std::string& api, const std::string& customer = "c") {
        return "/api/2/associate.json?customerId=" + customer + "&sessionId=s&api=" + api;
    }

    // The user's windows see the question; the test keeps it open.
    struct Question {
        boost::shared_ptr<qv::inquiry_waiter> waiter;
        boost::shared_ptr<boost::promise<qv::ProximityDevice>> device;
        std::stop_token withdrawn;
    };
    void forget_questions() {
        const std::lock_guard<std::mutex> lock(mutex_);
        questions_.clear();
    }
    std::optional<Question> question_shown(std::chrono::milliseconds within = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!asked_.wait_for(lock, within, [this] { return !questions_.empty(); })) {
            return std::nullopt;
        }
        return questions_.back();
    }

    std::size_t log_lines_with(const std::string& text) const {
        const auto lines = qv::test::CapturedLog::instance().lines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const auto& l) { return l.find(text) != std::string::npos; }));
    }

    qv::test::AuthServiceSimulator simulator_;
    qv::test::ScratchDirectory folder_;
    boost::shared_ptr<Context> context_ = test::make_configured_context(folder_.path());
    std::unique_ptr<HostRequestHandler> handler_ = std::make_unique<HostRequestHandler>(context_);
    qv::web::WebReply reply_;
    std::mutex mutex_;
    std::condition_variable asked_;
    std::vector<Question> questions_;
    boost::signals2::scoped_connection inquiry_;
    boost::signals2::scoped_connection proximity_;
};

// A call behind an exchange that a silent service drags out: its page leaves,
// and it leaves the line at once, without a word to its own service.
TEST_F(HostRequestHandlerTest, ACallWhosePageLeftWhileWaitingForItsTurnEndsAtOnceUnheard) {
    const qv::web::test::ScriptedServer silent(
        [](qv::web::test::ScriptedPeer& peer) { peer.stay_silent(); });
    const qv::test::PortHolder behind;
    const auto holding = start(associate("https://" + silent.address() + "/clientapi/5"));
    ASSERT_TRUE(silent.wait_for_connections(1));
    const auto waiting =
        start(associate("https://127.0.0.1:" + std::to_string(behind.port()) + "/clientapi/5"));
    ASSERT_TRUE(waiting->deferred());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(waiting->later().wait_for(0s), std::future_status::timeout);

    const auto left = Clock::now();
    waiting->leave();
    ASSERT_EQ(waiting->later().wait_for(1s), std::future_status::ready);
    EXPECT_LT(Clock::now() - left, 1s);
    EXPECT_EQ(waiting->later().get(), R"({"statusCode":400})");
    EXPECT_EQ(log_lines_with("not run: its page has gone"), 1u);
    EXPECT_FALSE(behind.was_contacted());
    // The exchange under way is given up at its current step when its page goes.
    holding->leave();
    ASSERT_EQ(holding->later().wait_for(5s), std::future_status::ready);
}

// A question on screen whose page leaves: the call stops waiting for the user
// at once, tells the window that the question is withdrawn, and sends nothing.
TEST_F(HostRequestHandlerTest, AQuestionWhosePageLeftIsWithdrawnAndItsCallEnds) {
    struct Case {
        const char* what;
        std::string target;
    };
    simulator_.plan(std::string(R"([{}, {"data": {"task": )") + kTask + "}}]");
    const Case cases[] = {
        {"task", "/api/2/task.json?taskId=t-1&api=" + simulator_.base_uri()},
        {"activateProximity",
         "/api/2/activateProximity.jsonp?callback=cb&customerId=c&"
         "purchaseId=p&signature=s&api=" +
             simulator_.base_uri()},
    };
    for (const Case& c : cases) {
        forget_questions();
        const auto call = start(c.target);
        const auto question = question_shown();
        ASSERT_TRUE(question) << c.what;
        EXPECT_FALSE(question->withdrawn.stop_requested()) << c.what;

        const auto left = Clock::now();
        call->leave();
        ASSERT_EQ(call->later().wait_for(1s), std::future_status::ready) << c.what;
        EXPECT_LT(Clock::now() - left, 1s) << c.what;
        EXPECT_TRUE(question->withdrawn.stop_requested()) << c.what;
        EXPECT_NE(call->later().get()->find(R"({"statusCode":400})"), std::string::npos);
        // The user's late answer goes nowhere.
        if (question->waiter) {
            EXPECT_THROW(question->waiter->answer("1"), boost::promise_already_satisfied);
        } else {
            EXPECT_THROW(question->device->set_value(qv::ProximityDevice{"Phone", "00"}),
                         boost::promise_already_satisfied);
        }
    }
    EXPECT_EQ(log_lines_with("No answer from the user: its page has gone"), 2u);
    EXPECT_TRUE(qv::test::data_sent_to(simulator_.log(), "sign").empty());
    EXPECT_TRUE(qv::test::data_sent_to(simulator_.log(), "activateProximity").empty());
    // The next question may be asked.
    forget_questions();
    simulator_.plan(std::string(R"([{"data": {"task": )") + kTask + "}}]");
    const auto next = start("/api/2/task.json?taskId=t-1&api=" + simulator_.base_uri());
    ASSERT_TRUE(question_shown());
    next->leave();
}

// While the user is asked (a task's question, the device picker), the call
// that asks holds no place in line: a call that arrives behind it reaches the
// service meanwhile instead of waiting for the user.
TEST_F(HostRequestHandlerTest, ACallThatAsksTheUserHoldsUpNoCallBehindIt) {
    simulator_.plan(std::string(R"([{}, {"data": {"task": )") + kTask + "}}]");
    const std::string asking[] = {
        "/api/2/task.json?taskId=t-1&api=" + simulator_.base_uri(),
        "/api/2/activateProximity.json?customerId=c&purchaseId=p&signature=s&api=" +
            simulator_.base_uri(),
    };
    std::size_t heard = 0;
    for (const std::string& target : asking) {
        forget_questions();
        const auto call = start(target);
        ASSERT_TRUE(question_shown()) << target;
        const auto behind = start(associate(simulator_.base_uri()));
        EXPECT_EQ(behind->later().wait_for(5s), std::future_status::ready)
            << target << ": the call behind it waits for the user";
        EXPECT_EQ(qv::test::data_sent_to(simulator_.log(), "associate").size(), ++heard) << target;
        EXPECT_EQ(call->later().wait_for(0s), std::future_status::timeout)
            << target << ": the question ended";
        call->leave();
        ASSERT_EQ(call->later().wait_for(1s), std::future_status::ready) << target;
        ASSERT_EQ(behind->later().wait_for(20s), std::future_status::ready) << target;
    }
}

// A call that has its turn but waits for the database (the settings form being
// saved) and whose page leaves meanwhile: once it has the database, it ends
// unheard, as a call that loses its page before its turn does.
TEST_F(HostRequestHandlerTest, ACallWhosePageLeftWhileWaitingForTheDatabaseSendsNothing) {
    const qv::test::PortHolder service;
    std::atomic<bool> started{false};
    const boost::signals2::scoped_connection busy =
        handler_->busy_signal().connect([&] { started = true; });
    std::unique_ptr<Exchange> call;
    {
        const Context::DatabaseLock held = context_->lock_database();
        call = start(
            associate("https://127.0.0.1:" + std::to_string(service.port()) + "/clientapi/5"));
        ASSERT_TRUE(qv::test::eventually([&] { return started.load(); }, 5s));
        // Long enough for the call to take its turn and reach the lock.
        std::this_thread::sleep_for(300ms);
        call->leave();
    }
    ASSERT_EQ(call->later().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(call->later().get(), R"({"statusCode":400})");
    EXPECT_EQ(log_lines_with("not run: its page has gone"), 1u);
    EXPECT_FALSE(service.was_contacted());
}

// Only the settings form, posted with the page's token, has its body kept: a
// body sent to the local API or without the token is read and dropped, so
// pages that send large ones hold no memory of the agent.
TEST_F(HostRequestHandlerTest, OnlyTheSettingsFormHasItsBodyKept) {
    const std::string token = context_->instance().url_token();
    struct Case {
        const char* method;
        std::string target;
        bool kept;
    };
    const Case cases[] = {
        {"POST", "/" + token + "/settings.html", true},
        {"post", "/" + token + "/", true},
        {"GET", "/" + token + "/settings.html", false},
        {"POST", "/settings.html", false},
        {"POST", "/api/2/associate.json?customerId=c&sessionId=s", false},
        {"POST", "/api/2/status.json", false},
        {"PUT", "/api/1/status.jsonp?callback=f", false},
    };
    for (const Case& c : cases) {
        qv::web::HttpRequest head{qv::web::Uri(c.target)};
        head.set_method(c.method);
        EXPECT_EQ(handler_->reads_body(head), c.kept) << c.method << " " << c.target;
    }
}

// When the server lets no more answers wait, a method that would wait is
// refused at once in its page's format, and one line says so; nothing reaches
// a service. What never waits is answered as ever.
TEST_F(HostRequestHandlerTest, ACallTheServerLetsNotWaitIsRefusedAtOnce) {
    const qv::test::PortHolder service;
    const std::string api = "https://127.0.0.1:" + std::to_string(service.port()) + "/clientapi/5";
    const std::pair<std::string, std::string> cases[] = {
        {associate(api), R"({"statusCode":400})"},
        {"/api/2/authenticate.jsonp?callback=cb&customerId=c&sessionId=s&api=" + api,
         R"(cb( {"statusCode":400} );)"},
        {"/api/2/task.json?taskId=t&api=" + api, R"({"statusCode":400})"},
        {"/api/2/activateProximity.jsonp?callback=f&customerId=c&api=" + api,
         R"(f( {"statusCode":400} );)"},
        {"/api/2/status.json", R"({"statusCode":200})"},
        {"/api/1/status.jsonp?callback=s", R"(s( {"statusCode":200} );)"},
    };
    for (const auto& [target, body] : cases) {
        reply_ = qv::web::WebReply();
        const auto start_time = Clock::now();
        const auto exchange = start(target, false);
        EXPECT_LT(Clock::now() - start_time, 100ms) << target;
        EXPECT_FALSE(exchange->deferred()) << target;
        EXPECT_EQ(content(reply_), body) << target;
    }
    EXPECT_EQ(log_lines_with("refused, as many calls wait as this server lets wait"), 4u);
    EXPECT_EQ(log_lines_with("associate: refused"), 1u);
    EXPECT_FALSE(question_shown(0ms));
    EXPECT_FALSE(service.was_contacted());
}

// At exit the calls waiting for their turn each answer 400 with a line of
// their own, and none of them opens a connection, not even the one whose turn
// comes as the exchange under way is given up.
TEST_F(HostRequestHandlerTest, AtStopTheCallsWaitingForTheirTurnAnswerAndOpenNothing) {
    const qv::web::test::ScriptedServer silent(
        [](qv::web::test::ScriptedPeer& peer) { peer.stay_silent(); });
    const qv::test::PortHolder behind;
    const std::string behind_api =
        "https://127.0.0.1:" + std::to_string(behind.port()) + "/clientapi/5";
    std::vector<std::unique_ptr<Exchange>> calls;
    calls.push_back(start(associate("https://" + silent.address() + "/clientapi/5")));
    ASSERT_TRUE(silent.wait_for_connections(1));
    for (int i = 0; i < 6; ++i) {
        calls.push_back(start(associate(behind_api)));
    }
    std::this_thread::sleep_for(200ms);

    const auto stopped = Clock::now();
    handler_->stop();
    for (const auto& call : calls) {
        ASSERT_EQ(call->later().wait_for(1s), std::future_status::ready);
        EXPECT_EQ(call->later().get(), R"({"statusCode":400})");
    }
    handler_->join();
    EXPECT_LT(Clock::now() - stopped, 2s);
    EXPECT_EQ(log_lines_with("not run: the program is ending"), 6u);
    EXPECT_FALSE(behind.was_contacted());

    // A call that arrives after the stop is refused the same way.
    const auto late = start(associate(behind_api));
    ASSERT_EQ(late->later().wait_for(0s), std::future_status::ready);
    EXPECT_EQ(late->later().get(), R"({"statusCode":400})");
    EXPECT_EQ(log_lines_with("associate: refused, the program is ending"), 1u);
}

}  // namespace
}  // namespace tevrin::host
