/*
 * Drives the running host through its local API over HTTP against an auth-service simulator, then
 * checks both what a page got back and what the simulator was sent. The fixture plays the user by
 * hooking the host's inquiry and proximity-device signals, and answers, keeps or drops each
 * question as `user_` says. Each test plans the simulator's replies first, calls the API, and then
 * reads the simulator's log. A derived fixture shortens the wait limit given to the running host,
 * to see what a call does when the user never answers.
 */
#include "client_api/simulator_log.hpp"
#include "database/data_store_values.hpp"
#include "host/running_host.hpp"
#include "json/json_value.hpp"
#include "simulator/auth_service.hpp"
#include "support/free_port.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tevrin::host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The title and message carry quotes and angle brackets, so the question text checked below shows
// how they pass into the JSON the window receives.
constexpr const char* kTask =
    R"({"id": "t-1", "title": "Pay \"10\" EUR", "message": "To <the> shop", "user": "u", )"
    R"("site": "s", "timestamp": "1700000000000"})";

// What the user does with a question: answer it (after a moment, from another
// thread, as the window would), keep it open, or close it.
struct User {
    // Defaults to answering with an empty string; tests set `does` and `answer` before the call
    // that asks.
    enum class Does { answer, keep, close } does = Does::answer;
    std::string answer;
};

class HostApiTest : public ::testing::Test {
protected:
    // Ten minutes is far beyond any test here, so only `HostApiWaitTest` ever reaches the limit.
    explicit HostApiTest(milliseconds wait_limit = std::chrono::minutes(10))
        : running_(wait_limit) {
        // The stop token is ignored: these handlers never react to a question being withdrawn.
        inquiry_ = running_.host().instance().inquiry_signal().connect(
            [this](boost::shared_ptr<qv::inquiry_waiter> waiter, std::stop_token) {
                on_inquiry(waiter);
            });
        proximity_ = running_.host().instance().proximity_device_signal().connect(
            [this](boost::shared_ptr<boost::promise<qv::ProximityDevice>> promise,
                   std::stop_token) { on_proximity(promise); });
    }
    // Each answering thread sleeps and then answers, so it must be joined before its `std::thread`
    // is destroyed, or `std::terminate` would be called.
    ~HostApiTest() override {
        for (std::thread& thread : answering_) {
            thread.join();
        }
    }

    // Builds `/api/2/<method>.json?api=<simulator>&<query>` and returns only the body; the HTTP
    // status is not looked at.
    std::string api(const std::string& method, const std::string& query) {
        return running_.get("/api/2/" + method + ".json?api=" + simulator_.base_uri() + "&" + query)
            .body();
    }

    std::vector<qv::test::LoggedRequest> log() const {
        return qv::test::parse_simulator_log(simulator_.log());
    }
    // Keeps only the requests that carried DATA, in the order sent, each as "endpoint data"; tests
    // match the endpoint by its first five characters, such as "sign ".
    std::vector<std::string> data_sent() const {
        std::vector<std::string> bodies;
        for (const auto& request : log()) {
            if (request.item("DATA") != nullptr) {
                bodies.push_back(request.endpoint + " " + *request.item("DATA"));
            }
        }
        return bodies;
    }

    // Both helpers hold the host's database lock around the single read or write.
    std::optional<bool> proximity_enabled() {
        const auto lock = running_.host().lock_database();
        return qv::database::GetBoolValue(running_.host().database(), "enable_proximity");
    }
    void set_proximity_enabled(bool enabled) {
        const auto lock = running_.host().lock_database();
        qv::database::StoreBoolValue(running_.host().database(), "enable_proximity", enabled);
    }

    User user_;
    std::optional<qv::ProximityDevice> device_;
    std::vector<std::string> questions_;
    std::vector<boost::shared_ptr<qv::inquiry_waiter>> kept_;
    std::vector<boost::shared_ptr<boost::promise<qv::ProximityDevice>>> kept_devices_;

    test::HostEnvironment environment_;
    qv::test::AuthServiceSimulator simulator_;
    test::RunningHost running_;

private:
    // Runs on whichever thread emits the signal. With `answer`, the reply is copied now and given
    // 50 ms later from a new thread. With `close`, nothing keeps the waiter once this returns.
    void on_inquiry(const boost::shared_ptr<qv::inquiry_waiter>& waiter) {
        questions_.push_back(waiter->text());
        switch (user_.does) {
            case User::Does::answer:
                answering_.emplace_back([waiter, answer = user_.answer] {
                    std::this_thread::sleep_for(milliseconds(50));
                    waiter->answer(answer);
                });
                break;
            case User::Does::keep:
                kept_.push_back(waiter);
                break;
            case User::Does::close:
                break;
        }
    }
    // With `keep`, the promise stays unset but held; otherwise it is set only if a device was
    // chosen, and with none it is dropped unset.
    void on_proximity(const boost::shared_ptr<boost::promise<qv::ProximityDevice>>& promise) {
        if (user_.does == User::Does::keep) {
            kept_devices_.push_back(promise);
        } else if (device_) {
            promise->set_value(*device_);
        }
    }

    std::vector<std::thread> answering_;
    boost::signals2::scoped_connection inquiry_;
    boost::signals2::scoped_connection proximity_;
};

TEST_F(HostApiTest, AssociateAndAuthenticateAnswerWhatTheServiceSaid) {
    // An empty leading entry is planned only where a channel is to be opened: here, and again
    // after a refusal has closed it. The `status` 2 entry makes the third call answer 400.
    simulator_.plan(R"([{}, {"data": {}}, {"data": {}}, {"status": 2}])");
    EXPECT_EQ(api("associate", "customerId=c1&sessionId=s1"), R"({"statusCode":200})");
    EXPECT_EQ(api("authenticate", "customerId=c1&sessionId=s1"), R"({"statusCode":200})");
    EXPECT_EQ(api("associate", "customerId=c1&sessionId=s1"), R"({"statusCode":400})");
    EXPECT_EQ(data_sent(), (std::vector<std::string>{
                               R"(associate {"customerId":"c1","sessionId":"s1"})",
                               R"(authenticate {"customerId":"c1","sessionId":"s1"})",
                               R"(associate {"customerId":"c1","sessionId":"s1"})",
                           }));
    // Every request the host sent carries the authorization value "valid".
    for (const auto& request : log()) {
        EXPECT_EQ(request.authorization, "valid");
    }
    // The same over TLS, as a JSONP script; the refusal closed the channel.
    simulator_.plan(R"([{}, {"data": {}}])");
    EXPECT_EQ(running_
                  .get_tls("/api/2/associate.jsonp?callback=done&customerId=c&sessionId=s&api=" +
                           simulator_.base_uri())
                  .body(),
              R"(done( {"statusCode":200} );)");
}

TEST_F(HostApiTest, ServiceAddressesThatMustNotBeUsedAreRefusedWithoutAConnection) {
    const qv::test::PortHolder listener;
    const std::string port = std::to_string(listener.port());
    // A plain-http address, an unsupported API version, a non-http scheme and a bare "//": each
    // gets 400, and the listener is never contacted.
    const std::vector<std::string> addresses = {"http://127.0.0.1:" + port + "/clientapi/5",
                                                "https://127.0.0.1:" + port + "/clientapi/4",
                                                "javascript:alert(1)", "//"};
    for (const std::string& api : addresses) {
        EXPECT_EQ(running_.get("/api/2/associate.json?customerId=c&sessionId=s&api=" + api).body(),
                  R"({"statusCode":400})")
            << api;
    }
    // A request target beyond the server's limit gets its bad-request page.
    const std::string huge = running_
                                 .get("/api/2/associate.json?api=https://127.0.0.1:" + port + "/" +
                                      std::string(10 * 1024, 'a') + "/clientapi/5")
                                 .body();
    // The 10 KiB path makes the server answer with its own HTML page; 27 characters are enough to
    // recognise it.
    EXPECT_EQ(huge.substr(0, 27), "<html><head><title>Bad Requ");
    EXPECT_FALSE(listener.was_contacted());
    EXPECT_EQ(simulator_.log(), "[]");
}

// Only "1" confirms. "0", a non-number and an unknown id all cancel the task.
TEST_F(HostApiTest, AllowedTaskIsConfirmedAndDeniedTaskCanceled) {
    const std::pair<std::string, const char*> cases[] = {
        {"1", "CONFIRMED"}, {"0", "CANCELED"}, {"abc", "CANCELED"}, {"7", "CANCELED"}};
    bool first = true;
    for (const auto& [answer, state] : cases) {
        user_.answer = answer;
        // The channel stays open across calls that succeed, so only the first plan opens it. Each
        // plan then serves the fetch of the task and the reply to its signing.
        simulator_.plan(std::string(first ? "[{}, " : "[") + R"({"data": {"task": )" + kTask +
                        R"(}}, {"data": {"result": true}}])");
        first = false;
        EXPECT_EQ(api("task", "taskId=t-1"), R"({"statusCode":200})") << answer;
        const std::vector<std::string> sent = data_sent();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_NE(sent.back().find(std::string(R"("taskState":")") + state + "\""),
                  std::string::npos)
            << answer << ": " << sent.back();
        EXPECT_EQ(sent.back().substr(0, 5), "sign ");
    }
    // One question per case; the first shows the task's title and message as given, with Allow as
    // id 1 and Deny as id 0.
    ASSERT_EQ(questions_.size(), 4u);
    EXPECT_EQ(questions_[0], R"({"title":"Pay \"10\" EUR","message":"To <the> shop","actions":)"
                             R"([{"id":"1","label":"Allow"},{"id":"0","label":"Deny"}]})");
}

// The waiter is dropped unanswered, so the call gets 400 well within five seconds, and only the
// fetch of the task was sent, with nothing to sign.
TEST_F(HostApiTest, TaskClosedWithoutAnswerFailsAtOnceAndSendsNothing) {
    user_.does = User::Does::close;
    simulator_.plan(std::string(R"([{}, {"data": {"task": )") + kTask + "}}]");
    const auto start = Clock::now();
    EXPECT_EQ(api("task", "taskId=t-1"), R"({"statusCode":400})");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(questions_.size(), 1u);
    const auto sent = data_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].substr(0, 5), "task ");
}

TEST_F(HostApiTest, TaskThatCannotBeFetchedAsksNobody) {
    simulator_.plan(R"([{}, {"status": 2}])");
    EXPECT_EQ(api("task", "taskId=t-1"), R"({"statusCode":400})");
    EXPECT_TRUE(questions_.empty());
}

// The first activation gets data without a PUC, so it answers 400 and the setting stays off; the
// second gets "PUC-1" and turns it on.
TEST_F(HostApiTest, ChosenDeviceActivatesProximityAndEnablesIt) {
    device_ = qv::ProximityDevice{"Phone", "001122AABBCC"};
    set_proximity_enabled(false);
    simulator_.plan(R"([{}, {"data": {}}, {"data": {"puc": "PUC-1"}}])");
    // A service that answers without a PUC did not activate anything.
    EXPECT_EQ(api("activateProximity", "customerId=c&purchaseId=p&signature=s"),
              R"({"statusCode":400})");
    EXPECT_EQ(proximity_enabled(), false);
    EXPECT_EQ(api("activateProximity", "customerId=c&purchaseId=p&signature=s"),
              R"({"statusCode":200,"PUC":"PUC-1"})");
    EXPECT_EQ(proximity_enabled(), true);
}

// No device is ever set, so the call gets 400 quickly, and the empty log shows that not even a
// channel was opened.
TEST_F(HostApiTest, NoDeviceChosenFailsAtOnce) {
    const auto start = Clock::now();
    EXPECT_EQ(api("activateProximity", "customerId=c&purchaseId=p&signature=s"),
              R"({"statusCode":400})");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(simulator_.log(), "[]");
}

class HostApiWaitTest : public HostApiTest {
protected:
    HostApiWaitTest() : HostApiTest(kLimit) {}
    static constexpr milliseconds kLimit{600};
};

// The question is kept open, so only the 600 ms limit ends the call. Busy and idle fire once each,
// and idle no sooner than the limit. The activation that follows also hits the limit and sends no
// data.
TEST_F(HostApiWaitTest, UserWhoNeverAnswersGetsNothingSentAfterTheLimit) {
    user_.does = User::Does::keep;
    std::atomic<int> busy = 0;
    std::atomic<int> idle = 0;
    const auto busy_connection = running_.host().connect_busy([&] { ++busy; });
    // The method is busy for the whole wait for the user.
    std::atomic<Clock::time_point> idle_at{};
    const auto idle_connection = running_.host().connect_idle([&] {
        idle_at = Clock::now();
        ++idle;
    });
    simulator_.plan(std::string(R"([{}, {"data": {"task": )") + kTask + "}}]");
    auto start = Clock::now();
    EXPECT_EQ(api("task", "taskId=t-1"), R"({"statusCode":400})");
    EXPECT_GE(Clock::now() - start, kLimit);
    EXPECT_GE(idle_at.load() - start, kLimit);
    EXPECT_EQ(busy, 1);
    EXPECT_EQ(idle, 1);
    EXPECT_EQ(data_sent().size(), 1u);  // the fetch, no answer

    start = Clock::now();
    EXPECT_EQ(api("activateProximity", "customerId=c&purchaseId=p&signature=s"),
              R"({"statusCode":400})");
    EXPECT_GE(Clock::now() - start, kLimit);
    EXPECT_EQ(data_sent().size(), 1u);
}

}  // namespace
}  // namespace tevrin::host
