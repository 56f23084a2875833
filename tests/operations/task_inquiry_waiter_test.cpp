/*
 * Tests the waiter that carries a task question to a dialog and its answer back. text() builds the
 * question as compact JSON with the title, the message and two fixed actions. answer() turns the
 * chosen action id into an integer and sets the promise whose future the asker holds. The tests
 * check escaping, the parsing of answers, that only the first answer counts, and what happens when
 * the waiter is dropped unanswered.
 */
#include "operations/task_inquiry_waiter.hpp"

#include "json/json_value.hpp"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include <chrono>

namespace tevrin::tevrin_api::v2 {
namespace {

TEST(TaskInquiryWaiterTest, QuestionIsCompactJsonWithTheTwoActions) {
    EXPECT_EQ(TaskInquiryWaiter("T", "M").text(),
              R"({"title":"T","message":"M","actions":[{"id":"1","label":"Allow"},)"
              R"({"id":"0","label":"Deny"}]})");
}

TEST(TaskInquiryWaiterTest, AnyTextReachesTheDialogUnchanged) {
    const std::string title = "Pay \"10\" \\ 20 </script> 支付\n";
    // Taking 18 characters copies the 17 visible ones plus the terminating zero byte, so the
    // message ends with an embedded NUL that must come back unchanged.
    const std::string message = std::string("tab\tand \x01 control", 18);
    const TaskInquiryWaiter waiter(title, message);
    const qv::json::JsonMembers question = qv::json::read_json_object(waiter.text());
    EXPECT_EQ(qv::json::find_member(question, "title").as_string(), title);
    EXPECT_EQ(qv::json::find_member(question, "message").as_string(), message);
}

TEST(TaskInquiryWaiterTest, AnswerIsTheNumberOfTheActionAndZeroForAnythingElse) {
    // An id is taken as a number only when the whole text is an integer: "7" and "-1" keep their
    // values, while "abc", the empty id and "1 " with a trailing space all give 0.
    const std::pair<const char*, int> cases[] = {{"1", 1}, {"0", 0},  {"7", 7},  {"abc", 0},
                                                 {"", 0},  {"1 ", 0}, {"-1", -1}};
    for (const auto& [id, value] : cases) {
        const auto waiter = boost::make_shared<TaskInquiryWaiter>("t", "m");
        auto future = waiter->promise()->get_future();
        waiter->answer(id);
        // answer sets the promise at once, so no wait is needed before reading it.
        ASSERT_TRUE(future.is_ready()) << id;
        EXPECT_EQ(future.get(), value) << id;
    }
}

TEST(TaskInquiryWaiterTest, FirstAnswerStands) {
    const auto waiter = boost::make_shared<TaskInquiryWaiter>("t", "m");
    auto future = waiter->promise()->get_future();
    waiter->answer("1");
    // A second answer throws boost::promise_already_satisfied and leaves the first value in place.
    EXPECT_THROW(waiter->answer("0"), boost::promise_already_satisfied);
    EXPECT_EQ(future.get(), 1);
}

TEST(TaskInquiryWaiterTest, WaiterDroppedUnansweredEndsTheWaitAtOnce) {
    auto waiter = boost::make_shared<TaskInquiryWaiter>("t", "m");
    auto future = waiter->promise()->get_future();
    // Dropping the only reference destroys the waiter with its promise unset, so the future is
    // ready at once with broken_promise.
    waiter.reset();
    ASSERT_EQ(future.wait_for(boost::chrono::milliseconds(0)), boost::future_status::ready);
    EXPECT_THROW(future.get(), boost::broken_promise);
}

}  // namespace
}  // namespace tevrin::tevrin_api::v2
