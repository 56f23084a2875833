#pragma once
// The GTK desktop, carried inside the program and loaded only on a display.

#include "platform/desktop/desktop.hpp"

#include <memory>
#include <string>

namespace tevrin {

// Nothing, with the reason in `error`, when GTK cannot be loaded or the display
// cannot be opened.
std::unique_ptr<qv::platform::Desktop> load_gtk_desktop(const std::string& application,
                                                        std::string& error);

}  // namespace tevrin
