/*
 * Builds a question from a waiter's JSON text and hands the chosen action's id back to it. Any
 * failure while reading yields null, and the waiter is released when the function returns.
 */
#include "ui/inquiry_prompt.hpp"

#include "json/json_value.hpp"

#include <utility>

namespace tevrin {

std::unique_ptr<InquiryPrompt> InquiryPrompt::create(boost::shared_ptr<qv::inquiry_waiter> waiter) {
    if (!waiter) {
        return nullptr;
    }
    try {
        std::unique_ptr<InquiryPrompt> prompt(new InquiryPrompt);
        const qv::json::JsonMembers question = qv::json::read_json_object(waiter->text());
        prompt->title_ = qv::json::get_string_value(question, "title");
        prompt->message_ = qv::json::get_string_value(question, "message");
        for (const qv::json::JsonValue& action : qv::json::get_array_value(question, "actions")) {
            const qv::json::JsonMembers& members = action.as_object();
            prompt->actions_.push_back({qv::json::get_string_value(members, "label"),
                                        qv::json::get_string_value(members, "id")});
        }
        // The waiter is stored only after every member has been read, so a half-read question
        // never keeps an API call waiting.
        prompt->waiter_ = std::move(waiter);
        return prompt;
    } catch (...) {
        return nullptr;
    }
}

bool InquiryPrompt::answer(std::size_t index) {
    if (index >= actions_.size()) {
        return false;
    }
    try {
        waiter_->answer(actions_[index].id);
    } catch (...) {
    }
    // True even when the waiter threw, so the dialog still ends.
    return true;
}

}  // namespace tevrin
