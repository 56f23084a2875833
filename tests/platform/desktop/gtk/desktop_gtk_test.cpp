/*
 * Drives the GTK desktop from the test thread while it runs on a UI thread of its own inside a
 * private X session, both built once for the whole suite. Work goes to the UI thread through
 * on_ui, and results are checked on the real screen with screenshots, pixel reads, xdotool input
 * and window lookups, or in the notification daemon's record. Callbacks report into a Heard, which
 * lets a test wait for each report and check that it came on the UI thread. What the desktop hands
 * back is held in a shared_ptr and reset inside on_ui, so it is destroyed on the UI thread.
 */
#include "platform/desktop/gtk/desktop_gtk.hpp"

#include "platform/system/process.hpp"
#include "support/file_contents.hpp"
#include "support/glib_complaint_recorder.hpp"
#include "support/x_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv::platform::Desktop;
using qv::platform::ImageBytes;
using qv::test::XSession;

// Screen colours, in the form XSession::pixel returns, that the tray test expects at the icon's
// centre for frame 0 and for frame 1.
const std::string kRed = "#D02020";
const std::string kGreen = "#20C040";

// The GTK desktop on its own UI thread, in a private X session shared by the
// tests of this program (GTK can be set up once per process only).
class GtkDesktopTest : public testing::Test {
protected:
    // The UI thread makes the desktop itself and then runs it. The promise holds the test thread
    // back until desktop_ and ui_thread_id_ are set; desktop_ is left null when GTK could not
    // start.
    static void SetUpTestSuite() {
        qv::test::GlibComplaintRecorder::install();
        session_ = new XSession();
        std::promise<void> ready;
        // `ready` is captured by reference and dies when this function returns, so the thread must
        // not touch it after set_value.
        ui_thread_ = new std::thread([&ready] {
            // release() leaves ownership with the raw pointer, and the same thread deletes it once
            // run() returns, so the desktop is made and destroyed on one thread.
            desktop_ = qv::platform::make_gtk_desktop("tevrin-test").release();
            ui_thread_id_ = qv::platform::current_thread_id();
            ready.set_value();
            if (desktop_ != nullptr) {
                desktop_->run();
                delete desktop_;
            }
        });
        ready.get_future().wait();
        // The order fixes the indices image() takes: 0 and 1 are the tray frames, and 2 is the
        // icon used by the notification and the dialogs.
        for (const char* name : {"frame-red.png", "frame-green.png", "icon.png"}) {
            images_.push_back(qv::test::read_file(std::string(TEVRIN_TEST_DATA_DIR) + "/" + name));
        }
    }

    // quit() makes run() return on the UI thread, which then deletes the desktop. Only after join
    // is the X session deleted, so the desktop never outlives its display. With a null desktop the
    // thread has already ended and join returns at once.
    static void TearDownTestSuite() {
        if (desktop_ != nullptr) {
            desktop_->quit();
        }
        ui_thread_->join();
        delete ui_thread_;
        delete session_;
        // Whatever the flow, GTK had nothing to complain about on the way.
        EXPECT_EQ(qv::test::GlibComplaintRecorder::recorded(), std::vector<std::string>{});
    }

    // With a null desktop each test stops here instead of dereferencing desktop_.
    void SetUp() override { ASSERT_NE(desktop_, nullptr) << "GTK could not open the display"; }

    static ImageBytes image(std::size_t index) {
        return {reinterpret_cast<const unsigned char*>(images_[index].data()),
                images_[index].size()};
    }

    // Runs `call` on the UI thread and returns its result.
    template <class Call>
    static auto on_ui(Call call) {
        // The packaged_task carries call's value back through the future. Capturing the task by
        // reference holds only because on_ui waits for that future before it returns.
        std::packaged_task<decltype(call())()> task(std::move(call));
        auto result = task.get_future();
        EXPECT_TRUE(desktop_->post([&task] { task(); }));
        EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
        return result.get();
    }

    // What the desktop reported back, with the thread it came on.
    struct Heard {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> what;
        std::vector<unsigned long> threads;

        void add(const std::string& item) {
            std::lock_guard<std::mutex> guard(lock);
            what.push_back(item);
            threads.push_back(qv::platform::current_thread_id());
            changed.notify_all();
        }
        // count is a running total, not a number of new reports: wait_for(2) after one report
        // waits for just one more. It returns false after 10 s, which the tests' ASSERT_TRUE turns
        // into a stop.
        bool wait_for(std::size_t count) {
            std::unique_lock<std::mutex> guard(lock);
            return changed.wait_for(guard, 10s, [&] { return what.size() >= count; });
        }
        // Read under the lock: the UI thread may be adding the next report.
        std::string said(std::size_t index) {
            std::lock_guard<std::mutex> guard(lock);
            return what.at(index);
        }
        unsigned long thread_of(std::size_t index) {
            std::lock_guard<std::mutex> guard(lock);
            return threads.at(index);
        }
    };

    // The path is relative to the working directory; every caller here ignores the returned path.
    static std::string shot(const std::string& name) {
        const std::string path = "screenshots/" + name + ".png";
        XSession::screenshot(path);
        return path;
    }

    static inline XSession* session_ = nullptr;
    static inline Desktop* desktop_ = nullptr;
    static inline std::thread* ui_thread_ = nullptr;
    // Compared with the thread each Heard report was recorded on, so a test can show that
    // callbacks arrive on the UI thread.
    static inline unsigned long ui_thread_id_ = 0;
    static inline std::vector<std::string> images_;
};

TEST_F(GtkDesktopTest, TrayIconShowsItsFramesAndItsMenuAndGoesAway) {
    Heard heard;
    qv::platform::TraySpec spec;
    spec.id = "tevrin-test";
    spec.tooltip = "Quorvane MoskelDemo 1.14.1";
    spec.frames = {image(0), image(1)};
    spec.menu = {{0x800C, "Settings...", true},
                 {0, "", false},
                 {0x8010, "Show Resource Folder", false},
                 {0x800E, "Exit", false}};
    spec.on_command = [&heard](int command) { heard.add(std::to_string(command)); };
    auto tray = on_ui([&] { return std::shared_ptr(desktop_->create_tray_icon(spec)); });
    ASSERT_TRUE(tray);

    const auto tray_window = XSession::tray_window();
    ASSERT_TRUE(tray_window);
    XSession::Box box;
    // The window is read until it is at least 20 pixels wide, so the centre is not taken from a
    // box that has not been laid out yet. For example, a 24 by 24 box at (100, 0) gives a centre
    // of (112, 12).
    ASSERT_TRUE(XSession::wait_until(
        [&] {
            box = XSession::geometry(*tray_window);
            return box.width >= 20;
        },
        10s, nullptr));
    const int x = box.x + box.width / 2;
    const int y = box.y + box.height / 2;
    // Frame 0 must show red at the centre; on failure the colour actually seen is printed.
    EXPECT_TRUE(XSession::wait_until([&] { return XSession::pixel(x, y) == kRed; }, 10s, nullptr))
        << XSession::pixel(x, y);
    shot("tray-icon");

    on_ui([&] { return tray->show_frame(1); });
    EXPECT_TRUE(
        XSession::wait_until([&] { return XSession::pixel(x, y) == kGreen; }, 10s, nullptr));
    // With two frames, only indices 0 and 1 are valid, so index 2 is refused.
    EXPECT_FALSE(on_ui([&] { return tray->show_frame(2); }));

    // A click on the icon's centre opens its menu, and the pause lets it appear before any keys.
    // Down lands on the first entry, giving its command; the second time, Up wraps to the last
    // entry.
    XSession::xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    std::this_thread::sleep_for(500ms);
    shot("tray-menu");
    XSession::xdotool({"key", "Down", "Return"});
    ASSERT_TRUE(heard.wait_for(1));
    EXPECT_EQ(heard.said(0), std::to_string(0x800C));
    EXPECT_EQ(heard.thread_of(0), ui_thread_id_);

    XSession::xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    std::this_thread::sleep_for(500ms);
    XSession::xdotool({"key", "Up", "Return"});
    ASSERT_TRUE(heard.wait_for(2));
    EXPECT_EQ(heard.said(1), std::to_string(0x800E));

    // The icon is destroyed on the UI thread. After that the centre pixel must show neither frame
    // colour.
    on_ui([&] {
        tray.reset();
        return 0;
    });
    EXPECT_TRUE(XSession::wait_until(
        [&] {
            const std::string now = XSession::pixel(x, y);
            return now != kGreen && now != kRed;
        },
        10s, nullptr));
}

TEST_F(GtkDesktopTest, NotificationReachesTheDaemon) {
    EXPECT_TRUE(on_ui([&] {
        return desktop_->notify(
            {"Quorvane MoskelDemo", "The new version is 1.14.1", 8000ms, image(2)});
    }));
    // The daemon's record must hold the summary, the body and the 8000 ms timeout, which it logs
    // as int32 8000.
    EXPECT_TRUE(XSession::wait_until(
        [&] {
            const std::string seen = session_->notifications();
            return seen.find("string \"Quorvane MoskelDemo\"") != std::string::npos &&
                   seen.find("string \"The new version is 1.14.1\"") != std::string::npos &&
                   seen.find("int32 8000") != std::string::npos;
        },
        10s, nullptr))
        << session_->notifications();
    shot("notification");
}

// Each dialog reports Send with an optional index and Cancel with no argument. alt+s and alt+c
// press those buttons.
TEST_F(GtkDesktopTest, ChoiceDialogReportsSendWithTheSelectionAndCancelAndClose) {
    Heard heard;
    const auto show = [&](const std::string& title, std::vector<std::string> choices) {
        return on_ui([&] {
            return std::shared_ptr(desktop_->show_choice_dialog(
                {title, "Example Bank asks to sign you in.\nUser: alice", std::move(choices),
                 image(2)},
                {[&heard](std::optional<std::size_t> selected) {
                     heard.add(selected ? "send " + std::to_string(*selected) : "send none");
                 },
                 [&heard] { heard.add("cancel"); }}));
        });
    };

    auto first = show("Sign in to Example Bank?", {"Allow", "Deny"});
    ASSERT_TRUE(XSession::wait_for_window("Sign in to Example Bank", 10s));
    std::this_thread::sleep_for(300ms);
    shot("dialog");
    // alt+s sends the choice already selected, index 0. The dialog stays open afterwards, and only
    // the reset on the UI thread closes it.
    XSession::xdotool({"key", "alt+s"});
    ASSERT_TRUE(heard.wait_for(1));
    EXPECT_EQ(heard.said(0), "send 0");
    EXPECT_EQ(heard.thread_of(0), ui_thread_id_);
    // The back end never closes it by itself.
    EXPECT_TRUE(XSession::wait_for_window("Sign in to Example Bank", 1s));
    on_ui([&] {
        first.reset();
        return 0;
    });
    EXPECT_FALSE(XSession::wait_for_window("Sign in to Example Bank", 500ms));

    auto second = show("Second question", {"Allow", "Deny"});
    ASSERT_TRUE(XSession::wait_for_window("Second question", 10s));
    // shift+Tab moves focus back to the list of choices, and Down selects the second one, so Send
    // reports index 1.
    XSession::xdotool({"key", "shift+Tab", "Down", "alt+s"});
    ASSERT_TRUE(heard.wait_for(2));
    EXPECT_EQ(heard.said(1), "send 1");
    XSession::xdotool({"key", "alt+c"});
    ASSERT_TRUE(heard.wait_for(3));
    EXPECT_EQ(heard.said(2), "cancel");
    // The window manager's close button: reported like Cancel, and the window
    // stays until its owner closes it.
    XSession::run({"wmctrl", "-c", "Second question"});
    ASSERT_TRUE(heard.wait_for(4));
    EXPECT_EQ(heard.said(3), "cancel");
    EXPECT_TRUE(XSession::wait_for_window("Second question", 1s));
    on_ui([&] {
        second.reset();
        return 0;
    });

    // With no choices at all, Send reports an empty optional, written as "send none".
    auto empty = show("Nothing to choose", {});
    ASSERT_TRUE(XSession::wait_for_window("Nothing to choose", 10s));
    XSession::xdotool({"key", "alt+s"});
    ASSERT_TRUE(heard.wait_for(5));
    EXPECT_EQ(heard.said(4), "send none");
    on_ui([&] {
        empty.reset();
        return 0;
    });
}

TEST_F(GtkDesktopTest, DevicePickerReportsTheChosenDevicesOrNone) {
    Heard heard;
    const auto pick = [&] {
        return on_ui([&] {
            qv::platform::DevicePickerSpec spec;
            spec.title = "Bluetooth";
            spec.prompt =
                "Please select the Bluetooth device that you want to use as the proximity "
                "device.";
            spec.name_column = "Name";
            spec.address_column = "Address";
            spec.accept = "_OK";
            spec.cancel = "_Cancel";
            spec.devices = {{"Phone", "a1b2c3d4e5f6"}, {"Watch", "0a0b0c0d0e0f"}};
            spec.on_done = [&heard](std::vector<std::size_t> chosen) {
                std::string text = "chosen";
                for (std::size_t index : chosen) {
                    text += " " + std::to_string(index);
                }
                heard.add(text);
            };
            return std::shared_ptr(desktop_->show_device_picker(std::move(spec)));
        });
    };
    auto picker = pick();
    ASSERT_TRUE(XSession::wait_for_window("Bluetooth", 10s));
    std::this_thread::sleep_for(300ms);
    shot("device-picker");
    // Down selects the first row and shift+Down extends the selection to the second, so OK reports
    // both indices. Cancel then reports an empty list, so the text is "chosen" alone.
    XSession::xdotool({"key", "Down", "shift+Down", "alt+o"});
    ASSERT_TRUE(heard.wait_for(1));
    EXPECT_EQ(heard.said(0), "chosen 0 1");
    XSession::xdotool({"key", "alt+c"});
    ASSERT_TRUE(heard.wait_for(2));
    EXPECT_EQ(heard.said(1), "chosen");
    on_ui([&] {
        picker.reset();
        return 0;
    });
    // Resetting the picker on the UI thread removes its window within half a second.
    EXPECT_FALSE(XSession::wait_for_window("Bluetooth", 500ms));
}

}  // namespace
