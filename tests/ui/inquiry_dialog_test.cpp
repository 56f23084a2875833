/*
 * Checks that InquiryDialog shows one parsed question as a window and turns what the user does
 * into the question's outcome. Send answers with the chosen action. Cancel, the time limit or
 * destroying the dialog abandon the wait without an answer. The fixture's show() turns text into a
 * question, moves its waiter into an InquiryPrompt and opens the dialog with an end callback. That
 * callback counts endings and destroys the dialog from inside its own callback. Button presses are
 * handled only when run_pending runs the work they post.
 */
#include "ui/inquiry_dialog.hpp"

#include "platform/desktop/desktop_recording.hpp"
#include "question_waiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

using namespace std::chrono_literals;
using qv::platform::RecordingDesktop;
using qv::test::abandoned;
using qv::test::make_question;
using tevrin::InquiryDialog;
using tevrin::InquiryPrompt;

// The dialog's time limit. The tests advance the fake clock right up to it and then across it.
constexpr auto kLimit = 600s;

// One question on a recording desktop; the test acts as the UI thread.
class InquiryDialogTest : public testing::Test {
protected:
    // ASSERT_TRUE inside this helper leaves only the helper, so callers go on to check dialog_
    // themselves. The end callback resets dialog_, so an ended dialog must not touch itself after
    // calling it.
    void show(const std::string& text = qv::test::kAllowOrDeny) {
        question_ = make_question(text);
        auto prompt = InquiryPrompt::create(std::move(question_.waiter));
        ASSERT_TRUE(prompt);
        dialog_ = InquiryDialog::show(desktop_, std::move(prompt), {}, kLimit, [this] {
            ++ended_;
            dialog_.reset();
        });
    }

    RecordingDesktop desktop_;
    qv::test::Question question_;
    std::unique_ptr<InquiryDialog> dialog_;
    int ended_ = 0;
};

TEST_F(InquiryDialogTest, ShowsTheQuestionAndSendAnswersTheSelectedAction) {
    show();
    ASSERT_TRUE(dialog_);
    ASSERT_EQ(desktop_.open_dialogs().size(), 1u);
    const auto spec = desktop_.dialog_spec(desktop_.open_dialogs()[0]);
    EXPECT_EQ(spec.title, "Sign in?");
    EXPECT_EQ(spec.message, "Example Bank asks to sign you in.");
    EXPECT_EQ(spec.choices, (std::vector<std::string>{"Allow", "Deny"}));

    // Choice 1 is "Deny". The waiter receives the chosen action's id, "0", not its index.
    desktop_.press_send(desktop_.open_dialogs()[0], 1);
    desktop_.run_pending();
    ASSERT_TRUE(question_.answer.is_ready());
    EXPECT_EQ(question_.answer.get(), "0");
    EXPECT_EQ(ended_, 1);
    EXPECT_TRUE(desktop_.open_dialogs().empty());
}

TEST_F(InquiryDialogTest, CancelAndClosingEndTheWaitWithoutAnAnswer) {
    show();
    desktop_.press_cancel(desktop_.open_dialogs()[0]);
    desktop_.run_pending();
    EXPECT_TRUE(abandoned(question_.answer));
    EXPECT_EQ(ended_, 1);
    EXPECT_TRUE(desktop_.open_dialogs().empty());
}

TEST_F(InquiryDialogTest, SendWithNothingToChooseKeepsTheQuestion) {
    show(R"({"title":"t","message":"m","actions":[]})");
    const int window = desktop_.open_dialogs().at(0);
    // No choice selected and no actions to choose from: Send must change nothing, neither ending
    // the wait nor closing the window.
    desktop_.press_send(window, std::nullopt);
    desktop_.run_pending();
    EXPECT_FALSE(question_.answer.is_ready());
    EXPECT_EQ(ended_, 0);
    EXPECT_EQ(desktop_.open_dialogs(), std::vector<int>{window});
}

// The API stops waiting after its limit; a window left open after that would
// take an "Allow" that nobody receives.
TEST_F(InquiryDialogTest, TheWindowGoesWhenTheApiStopsWaiting) {
    show();
    const int window = desktop_.open_dialogs().at(0);
    // One second before the limit the window is still open; the final second closes it and
    // abandons the wait.
    desktop_.advance(kLimit - 1s);
    EXPECT_EQ(desktop_.open_dialogs(), std::vector<int>{window});
    desktop_.advance(1s);
    EXPECT_TRUE(desktop_.open_dialogs().empty());
    EXPECT_TRUE(abandoned(question_.answer));
    EXPECT_EQ(ended_, 1);

    // The window is already gone, so this press must record no send and leave no timer running.
    desktop_.press_send(window, 0);  // too late: the window is gone
    desktop_.run_pending();
    EXPECT_EQ(desktop_.events("dialog.send").size(), 0u);
    EXPECT_FALSE(desktop_.timer_running());
}

TEST_F(InquiryDialogTest, AQuestionThatCannotBeShownOrTimedEndsTheWaitAtOnce) {
    // A failure to open either the window or the timer makes show() return nothing and release the
    // waiter at once. When the timer fails, the window already opened must not stay behind, which
    // the final check confirms.
    for (auto failing : {RecordingDesktop::Call::window, RecordingDesktop::Call::timer}) {
        desktop_.fail(failing);
        show();
        EXPECT_FALSE(dialog_);
        EXPECT_TRUE(abandoned(question_.answer));
        EXPECT_FALSE(desktop_.timer_running());
    }
    EXPECT_TRUE(desktop_.open_dialogs().empty());
}

TEST_F(InquiryDialogTest, DestroyingTheDialogClosesItWithoutAnAnswer) {
    show();
    dialog_.reset();
    EXPECT_TRUE(desktop_.open_dialogs().empty());
    EXPECT_TRUE(abandoned(question_.answer));
    EXPECT_FALSE(desktop_.timer_running());
    // Destruction is not an ending: the end callback is not called, so the owner is not asked to
    // reset a dialog it is already destroying.
    EXPECT_EQ(ended_, 0);
}

}  // namespace
