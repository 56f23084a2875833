#pragma once
// The window that asks the user a question of the local API: the prompt's title
// as caption, its message, its actions in a drop-down list (the first selected),
// "Send" and "Cancel". It ends on "Send" with an action, on "Cancel", when the
// window is closed, and when the API has stopped waiting for the answer; only
// "Send" answers the waiter. Ending releases the prompt and with it the waiter,
// which ends the waiting API call at once when nothing was answered.

#include "platform/desktop/desktop.hpp"
#include "ui/inquiry_prompt.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace tevrin {

class InquiryDialog {
public:
    // Shows the question for at most `limit`. Nothing when the desktop cannot
    // show it or cannot time it: the prompt is then released at once. `on_ended`
    // is called on the UI thread when the dialog has ended by itself; the owner
    // destroys the dialog then (it may do so from inside that call).
    static std::unique_ptr<InquiryDialog> show(qv::platform::Desktop& desktop,
                                               std::unique_ptr<InquiryPrompt> prompt,
                                               qv::platform::ImageBytes icon,
                                               std::chrono::milliseconds limit,
                                               std::function<void()> on_ended);

    // Closes the window if it is still shown and releases the prompt.
    ~InquiryDialog();
    InquiryDialog(const InquiryDialog&) = delete;
    InquiryDialog& operator=(const InquiryDialog&) = delete;

private:
    InquiryDialog(qv::platform::Desktop& desktop, std::unique_ptr<InquiryPrompt> prompt,
                  std::function<void()> on_ended);

    void send(std::optional<std::size_t> selected);
    void end();

    qv::platform::Desktop& desktop_;
    std::unique_ptr<InquiryPrompt> prompt_;
    std::function<void()> on_ended_;
    std::unique_ptr<qv::platform::Dialog> window_;
    std::optional<qv::platform::TimerId> limit_timer_;
};

}  // namespace tevrin
