#pragma once
// A question for the user that travels from a local-server thread to the
// window: the question as JSON text, and the way back for the user's choice.

#include <boost/enable_shared_from_this.hpp>

#include <string>

namespace qv {

// Always owned through boost::shared_ptr: the thread that asks and the window
// that shows the question each hold it for as long as they need it.
class inquiry_waiter : public boost::enable_shared_from_this<inquiry_waiter> {
public:
    virtual ~inquiry_waiter() = default;

    // The question as JSON text.
    virtual std::string text() const = 0;

    // The id of the action the user chose.
    virtual void answer(const std::string& action_id) = 0;
};

}  // namespace qv
