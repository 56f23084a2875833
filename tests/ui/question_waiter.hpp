#pragma once
// A question for the user as the local API asks it: a JSON text and a promise
// that the answer fulfils. Dropping the last reference unanswered breaks the
// promise, which is how the waiting call learns that nobody will answer.

#include "core/inquiry_waiter.hpp"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/future.hpp>

#include <string>

namespace qv::test {

class QuestionWaiter : public qv::inquiry_waiter {
public:
    explicit QuestionWaiter(std::string text) : text_(std::move(text)) {}

    std::string text() const override { return text_; }
    void answer(const std::string& action_id) override { answer_.set_value(action_id); }

    boost::unique_future<std::string> future() { return answer_.get_future(); }

private:
    std::string text_;
    boost::promise<std::string> answer_;
};

inline const char* const kAllowOrDeny =
    R"({"title":"Sign in?","message":"Example Bank asks to sign you in.",)"
    R"("actions":[{"id":"1","label":"Allow"},{"id":"0","label":"Deny"}]})";

// The waiter, and the future its answer arrives on.
struct Question {
    boost::shared_ptr<QuestionWaiter> waiter;
    boost::unique_future<std::string> answer;
};

inline Question make_question(const std::string& text = kAllowOrDeny) {
    auto waiter = boost::make_shared<QuestionWaiter>(text);
    auto answer = waiter->future();
    return {std::move(waiter), std::move(answer)};
}

// The future is ready without a value: every holder let the question go.
inline bool abandoned(boost::unique_future<std::string>& answer) {
    return answer.is_ready() && answer.has_exception();
}

}  // namespace qv::test
