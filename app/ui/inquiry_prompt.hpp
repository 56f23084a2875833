#pragma once
// A question for the user, read from the JSON text of its waiter: a title, a
// message and the actions to choose from. The prompt holds the waiter, so the
// API call that asked keeps waiting exactly as long as the prompt lives.

#include "core/inquiry_waiter.hpp"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tevrin {

struct InquiryAction {
    std::string label;
    std::string id;
};

class InquiryPrompt {
public:
    // Nothing when the question is not an object with the string members "title"
    // and "message" and an array "actions" of objects with the strings "id" and
    // "label"; the waiter is then released at once.
    static std::unique_ptr<InquiryPrompt> create(boost::shared_ptr<qv::inquiry_waiter> waiter);

    const std::string& title() const { return title_; }
    const std::string& message() const { return message_; }
    std::size_t action_count() const { return actions_.size(); }
    const std::string& action_label(std::size_t index) const { return actions_.at(index).label; }

    // Gives the id of the action to the waiter. False, and nothing given, for an
    // index outside the list. What the waiter throws (a second answer) is dropped:
    // the first answer stands.
    bool answer(std::size_t index);

private:
    InquiryPrompt() = default;

    boost::shared_ptr<qv::inquiry_waiter> waiter_;
    std::string title_;
    std::string message_;
    std::vector<InquiryAction> actions_;
};

}  // namespace tevrin
