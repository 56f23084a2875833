/*
 * Tests that the v2 API lets only one call at a time put a question to the user. The fixture runs
 * activateProximity and task calls on threads of their own against a simulated auth service. It
 * keeps each device-choice promise in held_ without setting it, so the first question stays open.
 * Refusals are counted from captured log lines, and a refused call must never reach the simulator.
 * Clearing the held choices ends the open question, after which a new call may ask again.
 */
#include "api/api_v2.hpp"

#include "client_api/simulator_log.hpp"
#include "operations/configured_context.hpp"
#include "simulator/auth_service.hpp"
#include "support/captured_log.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tevrin::tevrin_api {
namespace {

using namespace std::chrono_literals;

// The task returned by the simulator plan in the first test.
constexpr const char* kTask =
    R"({"id": "t-1", "title": "T", "message": "M", "user": "u", "site": "s", )"
    R"("timestamp": "1700000000000"})";

// The API called as the servers call it, each call on a thread of its own,
// with a window that holds each device choice until the test lets it go and
// answers each task question with "Deny".
class OneQuestionTest : public ::testing::Test {
protected:
    OneQuestionTest() {
        // Long enough for every check; short enough that a call which was not
        // refused does not hold a failing test for ten minutes.
        service_.set_user_wait_limit(5s);
        // The captured log is shared by the whole process, so it is cleared to make refusals()
        // count only this test's lines.
        qv::test::CapturedLog::instance().clear();
        context_->instance().proximity_device_signal().connect(
            [this](boost::shared_ptr<boost::promise<qv::ProximityDevice>> promise,
                   std::stop_token) {
                std::lock_guard<std::mutex> guard(lock_);
                // The promise is kept unset so the asking call keeps waiting. The notify wakes
                // choice_shown.
                held_.push_back(std::move(promise));
                changed_.notify_all();
            });
        context_->instance().inquiry_signal().connect(
            [this](boost::shared_ptr<qv::inquiry_waiter> waiter, std::stop_token) {
                ++inquiries_;
                // Each inquiry is counted and answered at once, so a task call never waits on it.
                waiter->answer("0");
            });
    }

    std::string activate() {
        Call call(std::stop_token(), context_->stop_token());
        // The simulator's base address is passed as the api parameter, so the call talks to the
        // simulator.
        return v2::write_activate_proximity_response(service_.activateProximity(
            qv::web::Uri("/api/2/activateProximity.json?customerId=c&purchaseId=p&api=" +
                         simulator_.base_uri()),
            call));
    }
    std::string task() {
        Call call(std::stop_token(), context_->stop_token());
        return v2::write_status_code_response(service_.task(
            qv::web::Uri("/api/2/task.json?taskId=t-1&api=" + simulator_.base_uri()), call));
    }

    template <class Call>
    static std::future<std::string> on_thread(Call call) {
        // launch::async forces a separate thread, and the returned future's destructor waits for
        // that thread to finish.
        return std::async(std::launch::async, std::move(call));
    }

    bool choice_shown(std::size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        // The predicate is checked under the lock; the function returns false if fewer than
        // `count` choices appear within 10s.
        return changed_.wait_for(guard, 10s, [&] { return held_.size() >= count; });
    }
    std::size_t choices_shown() {
        std::lock_guard<std::mutex> guard(lock_);
        return held_.size();
    }
    // The window closes every choice unanswered.
    void close_choices() {
        std::lock_guard<std::mutex> guard(lock_);
        // Drops the test's references to the promises without setting any value.
        held_.clear();
    }

    std::size_t refusals() const {
        std::size_t count = 0;
        for (const std::string& line : qv::test::CapturedLog::instance().lines()) {
            // The bool adds 1 for each line that holds the refusal text.
            count +=
                line.find("refused, the user is being asked another question") != std::string::npos;
        }
        return count;
    }

    qv::test::AuthServiceSimulator simulator_;
    qv::test::ScratchDirectory folder_;
    boost::shared_ptr<Context> context_ = test::make_configured_context(folder_.path());
    v2::ApiServiceImpl service_{context_};
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<boost::shared_ptr<boost::promise<qv::ProximityDevice>>> held_;
    std::atomic<int> inquiries_{0};
};

TEST_F(OneQuestionTest, WhileOneCallAsksTheUserEveryOtherIsRefusedAtOnce) {
    // This call asks first and stays blocked on its held choice.
    auto first = on_thread([this] { return activate(); });
    ASSERT_TRUE(choice_shown(1));

    const auto start = std::chrono::steady_clock::now();
    auto second = on_thread([this] { return activate(); });
    auto third = on_thread([this] { return task(); });
    ASSERT_EQ(second.wait_for(1s), std::future_status::ready);
    ASSERT_EQ(third.wait_for(1s), std::future_status::ready);
    // Under 1s while the user wait limit is 5s: the refusals come at once, not from a time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(second.get(), R"({"statusCode":400})");
    EXPECT_EQ(third.get(), R"({"statusCode":400})");
    // The refused calls asked nothing: the count of choices stays at one and no inquiry was made.
    EXPECT_EQ(choices_shown(), 1u);
    EXPECT_EQ(inquiries_, 0);
    EXPECT_EQ(refusals(), 2u);
    // An empty simulator log shows that no refused call sent a request.
    EXPECT_TRUE(qv::test::parse_simulator_log(simulator_.log()).empty())
        << "a refused call reaches the service: " << simulator_.log();

    // The first question ends; the next one is asked again.
    close_choices();
    // Once its choice is closed unanswered, the first call ends with 400.
    EXPECT_EQ(first.get(), R"({"statusCode":400})");
    // Queues the simulator's replies for the next task call.
    simulator_.plan(std::string(R"([{}, {"data": {"task": )") + kTask +
                    R"(}}, {"data": {"result": true}}])");
    EXPECT_EQ(task(), R"({"statusCode":200})");
    // This time the task is asked, and the inquiry count rises to one.
    EXPECT_EQ(inquiries_, 1);
}

// Calls that arrive together: exactly one of them gets to ask.
TEST_F(OneQuestionTest, OfCallsArrivingTogetherOneAsks) {
    constexpr int kCalls = 6;
    // One shared start gate releases every thread together, so the calls arrive at the same time.
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < kCalls; ++i) {
        calls.push_back(std::async(std::launch::async, [this, started] {
            started.wait();
            return activate();
        }));
    }
    go.set_value();
    ASSERT_TRUE(choice_shown(1));
    int refused = 0;
    for (auto& call : calls) {
        // The call that asks stays blocked and is skipped; only calls that finish within 2s count
        // as refused.
        if (call.wait_for(2s) == std::future_status::ready) {
            EXPECT_EQ(call.get(), R"({"statusCode":400})");
            ++refused;
        }
    }
    // All calls but the one that asks are refused.
    EXPECT_EQ(refused, kCalls - 1);
    EXPECT_EQ(choices_shown(), 1u);
    // Ends the open question, so the asking call can finish before its future's destructor waits
    // on it.
    close_choices();
}

}  // namespace
}  // namespace tevrin::tevrin_api
