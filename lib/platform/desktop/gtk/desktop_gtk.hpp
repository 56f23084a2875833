#pragma once
// The desktop on a display, through GTK 3.

#include "platform/desktop/desktop.hpp"

#include <memory>
#include <string>

namespace qv::platform {

// Opens the display named by the environment, on a thread that runs GTK for the
// desktop; nothing when there is none or it cannot be opened, when it goes
// away while it is opened, or once a desktop's display has gone.
// `application` names the program to the notification service. One at a
// time: another may be made once the last one has gone.
std::unique_ptr<Desktop> make_gtk_desktop(const std::string& application);

}  // namespace qv::platform
