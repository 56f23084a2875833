#include "ui/inquiry_dialog.hpp"

#include <utility>

namespace tevrin {

InquiryDialog::InquiryDialog(qv::platform::Desktop& desktop, std::unique_ptr<InquiryPrompt> prompt,
                             std::function<void()> on_ended)
    : desktop_(desktop), prompt_(std::move(prompt)), on_ended_(std::move(on_ended)) {}

std::unique_ptr<InquiryDialog> InquiryDialog::show(qv::platform::Desktop& desktop,
                                                   std::unique_ptr<InquiryPrompt> prompt,
                                                   qv::platform::ImageBytes icon,
                                                   std::chrono::milliseconds limit,
                                                   std::function<void()> on_ended) {
    if (!prompt) {
        return nullptr;
    }
    std::unique_ptr<InquiryDialog> dialog(
        new InquiryDialog(desktop, std::move(prompt), std::move(on_ended)));
    InquiryDialog* self = dialog.get();

    // Once the API has stopped waiting, an answer would be lost while the user
    // believed it given: the window goes when the time is up. A window that
    // cannot be timed is not shown at all.
    dialog->limit_timer_ = desktop.start_timer(limit, [self] { self->end(); });
    if (!dialog->limit_timer_) {
        return nullptr;
    }

    qv::platform::ChoiceDialogSpec spec;
    spec.title = self->prompt_->title();
    spec.message = self->prompt_->message();
    for (std::size_t i = 0; i < self->prompt_->action_count(); ++i) {
        spec.choices.push_back(self->prompt_->action_label(i));
    }
    spec.icon = icon;
    dialog->window_ = desktop.show_choice_dialog(
        spec, {[self](std::optional<std::size_t> selected) { self->send(selected); },
               [self] { self->end(); }});
    if (!dialog->window_) {
        return nullptr;
    }
    return dialog;
}

InquiryDialog::~InquiryDialog() {
    if (limit_timer_) {
        desktop_.stop_timer(*limit_timer_);
    }
    window_.reset();
}

void InquiryDialog::send(std::optional<std::size_t> selected) {
    // With nothing to choose from, "Send" has nothing to send: the question stays.
    if (!selected || !prompt_->answer(*selected)) {
        return;
    }
    end();
}

void InquiryDialog::end() {
    if (limit_timer_) {
        desktop_.stop_timer(*limit_timer_);
        limit_timer_.reset();
    }
    window_.reset();
    prompt_.reset();
    // Last: the owner may destroy this object from inside the call.
    if (on_ended_) {
        std::function<void()> ended = std::move(on_ended_);
        ended();
    }
}

}  // namespace tevrin
