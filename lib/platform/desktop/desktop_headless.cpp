#include "platform/desktop/desktop.hpp"
#include "platform/desktop/ui_loop.hpp"

#include <chrono>
#include <utility>

namespace qv::platform {
namespace {

// The agent's local API without a person in front of it: the loop serves posted
// work and timers; anything that would need a window answers "no" at once, so
// the API call that asked ends at once instead of waiting for its time limit.
class HeadlessDesktop final : public LoopDesktop {
public:
    std::string_view name() const override { return "headless"; }
    bool interactive() const override { return false; }

    std::unique_ptr<TrayIcon> create_tray_icon(const TraySpec&) override { return nullptr; }

    bool notify(const Notification&) override { return false; }

    std::unique_ptr<Dialog> show_choice_dialog(const ChoiceDialogSpec&,
                                               ChoiceDialogEvents) override {
        return nullptr;
    }

    std::unique_ptr<Dialog> show_device_picker(DevicePickerSpec) override { return nullptr; }

    bool open(const std::string&) override { return false; }
};

}  // namespace

std::unique_ptr<Desktop> make_headless_desktop() {
    return std::make_unique<HeadlessDesktop>();
}

}  // namespace qv::platform
