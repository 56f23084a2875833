/*
 * Checks that InquiryPrompt reads a question's JSON text and answers through the question's
 * waiter. The text needs a string title and message and an actions array. Each action is an object
 * with a string id and a label. Extra keys and key order do not matter, and escapes and non-ASCII
 * text come through intact. answer(i) passes the id of action i and returns false for an index
 * past the end. Text that cannot be read gives no prompt and abandons the waiter.
 */
#include "ui/inquiry_prompt.hpp"

#include "question_waiter.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using qv::test::make_question;
using tevrin::InquiryPrompt;

TEST(InquiryPrompt, ReadsTheQuestionAndPassesTheChosenId) {
    auto question = make_question(
        R"({"title":"T \"quoted\" \\","message":"Zugriff erlauben? 是否允许",)"
        R"("extra":1,"actions":[{"id":"1","label":"Allow"},{"label":"Deny","id":"0"}]})");
    auto prompt = InquiryPrompt::create(question.waiter);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->title(), "T \"quoted\" \\");
    EXPECT_EQ(prompt->message(), "Zugriff erlauben? 是否允许");
    ASSERT_EQ(prompt->action_count(), 2u);
    EXPECT_EQ(prompt->action_label(0), "Allow");
    EXPECT_EQ(prompt->action_label(1), "Deny");

    // Index 2 is past the two actions. The call returns false and the waiter stays unanswered.
    EXPECT_FALSE(prompt->answer(2));
    EXPECT_FALSE(question.answer.is_ready());
    // The second action lists its keys as label-then-id and still yields its id "0".
    EXPECT_TRUE(prompt->answer(1));
    EXPECT_EQ(question.answer.get(), "0");
    // A second answer is the waiter's error, dropped: the first one stands.
    EXPECT_TRUE(prompt->answer(0));
}

TEST(InquiryPrompt, AnUnreadableQuestionGivesNoPromptAndReleasesTheWaiter) {
    // In turn: no text, not JSON, not an object, a missing title, message or actions, a number
    // title, an object in place of the actions array, a bare string action, an action with no id,
    // and a numeric id. Each must fail without leaving the waiter hanging.
    const char* const texts[] = {
        "",
        "not json",
        "[1,2]",
        R"({"message":"m","actions":[]})",
        R"({"title":"t","actions":[]})",
        R"({"title":"t","message":"m"})",
        R"({"title":7,"message":"m","actions":[]})",
        R"({"title":"t","message":"m","actions":{}})",
        R"({"title":"t","message":"m","actions":["Allow"]})",
        R"({"title":"t","message":"m","actions":[{"label":"Allow"}]})",
        R"({"title":"t","message":"m","actions":[{"id":1,"label":"Allow"}]})",
    };
    for (const char* text : texts) {
        auto question = make_question(text);
        EXPECT_FALSE(InquiryPrompt::create(std::move(question.waiter))) << text;
        EXPECT_TRUE(qv::test::abandoned(question.answer)) << text;
    }
    EXPECT_FALSE(InquiryPrompt::create(nullptr));
}

// An empty actions array is still a valid prompt. Any answer index is out of range, so the waiter
// is never answered.
TEST(InquiryPrompt, AnEmptyActionListIsAPromptWithNothingToAnswer) {
    auto question = make_question(R"({"title":"t","message":"m","actions":[]})");
    auto prompt = InquiryPrompt::create(question.waiter);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->action_count(), 0u);
    EXPECT_FALSE(prompt->answer(0));
    EXPECT_FALSE(question.answer.is_ready());
}

}  // namespace
