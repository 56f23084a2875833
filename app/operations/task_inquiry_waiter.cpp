/*
 * Builds the Allow/Deny question once, as JSON text, when the waiter is made, and turns the action
 * id the user picks into the int that fulfils the shared promise the asker waits on.
 */
#include "operations/task_inquiry_waiter.hpp"

#include "json/json_value.hpp"

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

namespace tevrin::tevrin_api::v2 {
namespace {

qv::json::JsonValue action(const char* id, const char* label) {
    return qv::json::JsonMembers{{"id", id}, {"label", label}};
}

}  // namespace

TaskInquiryWaiter::TaskInquiryWaiter(const std::string& title, const std::string& message)
    : text_(qv::json::write_json_value(qv::json::JsonMembers{
          {"title", title},
          {"message", message},
          {"actions", qv::json::JsonElements{action("1", "Allow"), action("0", "Deny")}},
      })),
      promise_(boost::make_shared<boost::promise<int>>()) {}

void TaskInquiryWaiter::answer(const std::string& action_id) {
    int value = 0;
    // A failed parse (an empty id, or "1x") ends up as 0, the id of Deny, so only a clean "1"
    // allows.
    if (!boost::conversion::try_lexical_convert(action_id, value)) {
        value = 0;
    }
    promise_->set_value(value);
}

}  // namespace tevrin::tevrin_api::v2
