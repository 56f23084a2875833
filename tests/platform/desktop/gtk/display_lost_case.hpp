#pragma once
// The GTK desktop whose X server ends under it, as at a log-out. Each way of
// learning of it runs in a process of its own: GTK can be set up once per
// process only, and the display is gone for good afterwards.

#include "platform/desktop/gtk/desktop_gtk.hpp"

#include "platform/system/process.hpp"
#include "support/file_contents.hpp"
#include "support/glib_complaint_recorder.hpp"
#include "support/x_session.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

using namespace std::chrono_literals;

// The processor time this process has used so far, all threads together.
inline std::chrono::microseconds processor_time() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Runs `call` on the UI thread and returns its result.
template <class Call>
auto on_ui(platform::Desktop& desktop, Call call) {
    std::packaged_task<decltype(call())()> task(std::move(call));
    auto result = task.get_future();
    EXPECT_TRUE(desktop.post([&task] { task(); }));
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    return result.get();
}

// Whether this thread, not the one that found the connection broken, can
// still lock the display, as the libraries' clean-up at exit does on the main
// thread. When it cannot, the process would never end: the failure ends it.
inline void expect_display_lockable(Display* display) {
    std::promise<void> locked;
    std::thread watchdog([done = locked.get_future()] {
        if (done.wait_for(2s) != std::future_status::ready) {
            ADD_FAILURE() << "the display stays locked: the process could not end";
            std::fflush(stdout);
            std::_Exit(1);
        }
    });
    XLockDisplay(display);
    XUnlockDisplay(display);
    locked.set_value();
    watchdog.join();
}

// How the X server's end is found: GTK's thread, waiting for the server's
// events, reads it; or the owner asks for a window as the server ends, and
// making it finds the end, unless GTK's thread was quicker.
enum class Finder { loop, window };

// With a tray icon, a question and a device picker shown, the X server ends. The owner hears it
// once, on the UI thread, with the display's name; the loop goes on without spinning (its timer
// ticks, its posts run); closing what was shown neither crashes nor hangs, no window is made any
// more, and quit still ends the loop.
inline void display_lost_case(Finder finder) {
    GlibComplaintRecorder::install();
    // No tray host: its start is the slowest part of a session, and the icon
    // is made all the same.
    XSession session({.window_manager = false, .tray = false, .notifications = false});
    const std::string icon = read_file(std::string(TEVRIN_TEST_DATA_DIR) + "/frame-red.png");
    const platform::ImageBytes frame{reinterpret_cast<const unsigned char*>(icon.data()),
                                     icon.size()};

    std::mutex lock;
    std::vector<std::string> lost;
    std::vector<unsigned long> lost_threads;
    std::promise<void> heard;
    std::promise<platform::Desktop*> made;
    std::thread ui([&] {
        auto desktop = platform::make_gtk_desktop("tevrin-test");
        if (desktop) {
            desktop->set_display_lost_handler([&](const std::string& display) {
                std::lock_guard<std::mutex> guard(lock);
                lost.push_back(display);
                lost_threads.push_back(platform::current_thread_id());
                if (lost.size() == 1) {
                    heard.set_value();
                }
            });
        }
        made.set_value(desktop.get());
        if (desktop) {
            desktop->run();
        }
    });
    platform::Desktop* const desktop = made.get_future().get();
    if (desktop == nullptr) {
        ui.join();
        FAIL() << "GTK could not open the display";
    }
    const unsigned long ui_id = on_ui(*desktop, [] { return platform::current_thread_id(); });
    // Mere getters, safe on any thread.
    Display* const xdisplay = gdk_x11_display_get_xdisplay(gdk_display_get_default());

    auto tray = on_ui(*desktop, [&] {
        platform::TraySpec spec;
        spec.id = "tevrin-test";
        spec.tooltip = "tevrin-test";
        spec.frames = {frame};
        spec.menu = {{0x800E, "Exit", true}};
        spec.on_command = [](int) {};
        return std::shared_ptr(desktop->create_tray_icon(spec));
    });
    auto dialog = on_ui(*desktop, [&] {
        return std::shared_ptr(desktop->show_choice_dialog(
            {"Sign in to Example Bank?", "Example Bank asks to sign you in.", {"Allow"}, frame},
            {[](std::optional<std::size_t>) {}, [] {}}));
    });
    auto picker = on_ui(*desktop, [&] {
        platform::DevicePickerSpec spec;
        spec.title = "Bluetooth";
        spec.accept = "_OK";
        spec.cancel = "_Cancel";
        spec.devices = {{"Phone", "a1b2c3d4e5f6"}};
        spec.on_done = [](std::vector<std::size_t>) {};
        return std::shared_ptr(desktop->show_device_picker(std::move(spec)));
    });
    ASSERT_TRUE(tray && dialog && picker);
    ASSERT_TRUE(XSession::wait_for_window("Sign in to Example Bank", 10s));
    ASSERT_TRUE(XSession::wait_for_window("Bluetooth", 10s));
    std::atomic<int> ticks{0};
    const auto timer =
        on_ui(*desktop, [&] { return desktop->start_timer(50ms, [&ticks] { ++ticks; }); });
    ASSERT_TRUE(timer);

    if (finder == Finder::window) {
        // The owner's thread, held until the window was asked for.
        EXPECT_FALSE(on_ui(*desktop, [&] {
            session.end_display();
            return std::shared_ptr(desktop->show_choice_dialog(
                {"Too late", "", {"Allow"}, frame}, {[](std::optional<std::size_t>) {}, [] {}}));
        }));
    } else {
        session.end_display();
    }
    ASSERT_EQ(heard.get_future().wait_for(2s), std::future_status::ready)
        << "the owner never heard that the display went away";
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(lost, std::vector<std::string>{session.display()});
        EXPECT_EQ(lost_threads, std::vector<unsigned long>{ui_id});
    }

    // A second: the timer ticks, but the dead connection does not keep the
    // loop turning.
    const int ticks_before = ticks;
    const auto used_before = processor_time();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(processor_time() - used_before, 300ms) << "the loop spins";
    EXPECT_GE(ticks - ticks_before, 10);

    // What an exit does with the desktop, and more; a window is no longer made.
    EXPECT_TRUE(on_ui(*desktop, [&] {
        tray->show_frame(0);
        dialog.reset();
        picker.reset();
        tray.reset();
        const bool shown = desktop->show_choice_dialog({"Another", "", {"Allow"}, frame},
                                                       {[](std::optional<std::size_t>) {}, [] {}})
                               ? true
                               : false;
        desktop->stop_timer(*timer);
        return !shown;
    }));
    const int stopped_at = ticks;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ticks, stopped_at);
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(lost.size(), 1u);
    }

    const auto quit_at = std::chrono::steady_clock::now();
    desktop->quit();
    ui.join();
    EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 1s);
    expect_display_lockable(xdisplay);
    EXPECT_EQ(GlibComplaintRecorder::recorded(), std::vector<std::string>{});
}

}  // namespace qv::test
