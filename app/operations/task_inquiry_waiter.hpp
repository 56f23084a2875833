#pragma once
// The question "allow or deny this task?" on its way from a local-server
// thread to the user's dialog, and the answer's way back through a promise.

#include "core/inquiry_waiter.hpp"

#include <boost/shared_ptr.hpp>
#include <boost/thread/future.hpp>

#include <string>

namespace tevrin::tevrin_api::v2 {

class TaskInquiryWaiter : public qv::inquiry_waiter {
public:
    // The question is {"title":T,"message":M,"actions":[{"id":"1","label":"Allow"},
    // {"id":"0","label":"Deny"}]}, title and message escaped as JSON strings.
    TaskInquiryWaiter(const std::string& title, const std::string& message);

    std::string text() const override { return text_; }

    // Fulfils the promise with the id as a decimal int, 0 for anything else. A
    // second answer throws boost::promise_already_satisfied; the first stands.
    void answer(const std::string& action_id) override;

    // The asker takes the future from it and lets the waiter go: a waiter
    // dropped unanswered leaves the future ready with boost::broken_promise.
    boost::shared_ptr<boost::promise<int>> promise() const { return promise_; }

private:
    std::string text_;
    boost::shared_ptr<boost::promise<int>> promise_;
};

}  // namespace tevrin::tevrin_api::v2
