// GTK desktops made and gone in a process of their own: GTK can be set up once
// per process only, and the faults show only after a desktop is gone.

#include "platform/desktop/gtk/desktop_gtk.hpp"

#include "support/x_session.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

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

// quit() from another thread meets a run() that returns at once and an owner
// that destroys the desktop as soon as it learns the queue is closed: quit
// must have taken all it needs of the desktop by then. The window is a few
// instructions wide, so only ThreadSanitizer (scripts/test --tsan) sees a quit
// that reads the desktop after closing its queue: nothing orders that read
// before the desktop goes.
TEST(GtkDesktopQuitTest, QuitOnAnotherThreadIsDoneWithTheDesktopOnceItsQueueCloses) {
    const qv::test::XSession session(
        {.window_manager = false, .tray = false, .notifications = false});
    auto desktop = qv::platform::make_gtk_desktop("tevrin-test");
    ASSERT_NE(desktop, nullptr) << "GTK could not open the display";
    qv::platform::Desktop* const shared = desktop.get();
    std::thread quitter([shared] { shared->quit(); });
    // All this thread learns of the quitter: the queue refuses work.
    while (desktop->post([] {})) {
        std::this_thread::yield();
    }
    desktop->run();
    desktop.reset();
    quitter.join();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// One at a time, and another once the first has gone: a start that fails after
// its tray was up tells the person on a desktop of its own.
TEST(GtkDesktopQuitTest, AnotherIsMadeOnlyOnceTheFirstHasGone) {
    const qv::test::XSession session(
        {.window_manager = false, .tray = false, .notifications = false});
    auto first = qv::platform::make_gtk_desktop("tevrin-test");
    ASSERT_NE(first, nullptr) << "GTK could not open the display";
    EXPECT_THROW(qv::platform::make_gtk_desktop("tevrin-test"), std::logic_error);
    first.reset();
    auto second = qv::platform::make_gtk_desktop("tevrin-test");
    ASSERT_NE(second, nullptr);
    second->post([&] { second->quit(); });
    second->run();
}

}  // namespace
