/*
 * Checks that the task call of v2::ApiServiceImpl hands each fetched task to a host listening on
 * the task signal, and that the boolean the host puts into the promise decides the state sent
 * back. The fixture connects the signal handler and counts window inquiries. `task()` drives one
 * call against the simulator, and `last_sent()` reads back the most recent request the simulator
 * logged.
 */
#include "api/api_v2.hpp"

#include "client_api/simulator_log.hpp"
#include "operations/configured_context.hpp"
#include "simulator/auth_service.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tevrin::tevrin_api {
namespace {

// The task record the simulator sends back; both tests splice it into their plans.
constexpr const char* kTask =
    R"({"id": "t-1", "title": "T", "message": "M", "user": "u", "site": "s", )"
    R"("timestamp": "1700000000000"})";

// A host that answers tasks through a user interface of its own, on the task
// signal, instead of the window's inquiry.
class TaskSignalTest : public ::testing::Test {
protected:
    TaskSignalTest() {
        // Records each title, and fills the promise only when `answer_` holds a value; otherwise
        // the promise is left without a value.
        service_.task_signal().connect([this](const qv::client_api::Task& task,
                                              boost::shared_ptr<boost::promise<bool>> p,
                                              std::stop_token) {
            titles_.push_back(task.title);
            if (answer_) {
                p->set_value(*answer_);
            }
        });
        // Counts inquiries so the tests can show that a host on the task signal replaces the
        // window's inquiry.
        context_->instance().inquiry_signal().connect([this](auto, auto) { ++inquiries_; });
    }

    // Runs one task call for `t-1` against the simulator and returns the written status-code
    // response.
    std::string task() {
        Call call(std::stop_token(), context_->stop_token());
        return v2::write_status_code_response(service_.task(
            qv::web::Uri("/api/2/task.json?taskId=t-1&api=" + simulator_.base_uri()), call));
    }

    // Endpoint and DATA item of the last logged request; it needs a non-empty log and a DATA item.
    std::string last_sent() const {
        const auto log = qv::test::parse_simulator_log(simulator_.log());
        return log.back().endpoint + " " + *log.back().item("DATA");
    }

    qv::test::AuthServiceSimulator simulator_;
    qv::test::ScratchDirectory folder_;
    boost::shared_ptr<Context> context_ = test::make_configured_context(folder_.path());
    v2::ApiServiceImpl service_{context_};
    // Empty means the handler leaves the promise unanswered.
    std::optional<bool> answer_;
    std::vector<std::string> titles_;
    int inquiries_ = 0;
};

TEST_F(TaskSignalTest, HostsAnswerDecidesTheTaskState) {
    // Handshake reply, then a task and a sign result for each of the two calls; the second call is
    // planned without a handshake reply.
    simulator_.plan(std::string(R"([{}, {"data": {"task": )") + kTask +
                    R"(}}, {"data": {"result": true}}, {"data": {"task": )" + kTask +
                    R"(}}, {"data": {"result": true}}])");
    answer_ = true;
    EXPECT_EQ(task(), R"({"statusCode":200})");
    EXPECT_NE(last_sent().find(R"("taskState":"CONFIRMED")"), std::string::npos) << last_sent();
    answer_ = false;
    EXPECT_EQ(task(), R"({"statusCode":200})");
    EXPECT_NE(last_sent().find(R"("taskState":"CANCELED")"), std::string::npos) << last_sent();
    EXPECT_EQ(titles_, (std::vector<std::string>{"T", "T"}));
    EXPECT_EQ(inquiries_, 0);
}

// Only the handshake and the task reply are planned; with no answer the call ends with 400, and
// the last request is still the task fetch.
TEST_F(TaskSignalTest, PromiseLetGoUnansweredSendsNothing) {
    simulator_.plan(std::string(R"([{}, {"data": {"task": )") + kTask + "}}]");
    EXPECT_EQ(task(), R"({"statusCode":400})");
    EXPECT_EQ(last_sent().substr(0, 5), "task ");
}

}  // namespace
}  // namespace tevrin::tevrin_api
