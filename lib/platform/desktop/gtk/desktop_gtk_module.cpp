// The GTK desktop as a shared module, which the program loads only when it has a
// display. Only this function is visible outside the module.

#include "platform/desktop/gtk/desktop_gtk.hpp"

extern "C" __attribute__((visibility("default"))) qv::platform::Desktop* tevrin_make_gtk_desktop(
    const char* application) {
    try {
        return qv::platform::make_gtk_desktop(application).release();
    } catch (...) {
        return nullptr;
    }
}
