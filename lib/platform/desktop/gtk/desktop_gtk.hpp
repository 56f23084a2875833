#pragma once
// The desktop on a display, through GTK 3.

#include "platform/desktop/desktop.hpp"

#include <memory>
#include <string>

namespace qv::platform {

// Opens the display named by the environment, on a thread that runs GTK for the
// desktop; nothing when there is none or it cannot be opened. `application`
// names the program to the notification service. At most one may be made per
// process.
std::unique_ptr<Desktop> make_gtk_desktop(const std::string& application);

}  // namespace qv::platform
