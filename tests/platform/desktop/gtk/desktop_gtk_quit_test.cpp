// A GTK desktop told to quit before its loop ever ran, in a process of its own:
// GTK can be set up once per process only, and the fault shows only after the
// desktop is gone.

#include "platform/desktop/gtk/desktop_gtk.hpp"

#include "support/x_session.hpp"

#include <glib.h>
#include <gtest/gtest.h>

// Freed memory is overwritten, so that GLib, which AddressSanitizer does not
// watch, trips over a use of it instead of reading what was there before.
extern "C" const char* __asan_default_options() {
    return "max_free_fill_size=4096";
}

namespace {

TEST(GtkDesktopQuitTest, QuitBeforeRunLeavesNothingBehindThatUsesTheGoneDesktop) {
    const qv::test::XSession session(
        {.window_manager = false, .tray = false, .notifications = false});
    auto desktop = qv::platform::make_gtk_desktop("tevrin-test");
    ASSERT_NE(desktop, nullptr) << "GTK could not open the display";
    desktop->quit();
    desktop->run();  // returns at once: the quit came first
    desktop.reset();
    // Whatever the desktop left in the default context runs now, without it.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace
