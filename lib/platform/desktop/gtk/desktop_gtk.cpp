#include "platform/desktop/gtk/desktop_gtk.hpp"

#include "platform/desktop/desktop_open.hpp"
#include "platform/desktop/gtk/gtk_parts.hpp"
#include "platform/desktop/ui_loop.hpp"
#include "platform/system/named_mutex.hpp"
#include "platform/system/owned_folder.hpp"
#include "platform/system/unique_fd.hpp"
#include "platform/text/unicode.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

// Under LeakSanitizer (the test builds): fontconfig keeps caches that GTK never
// frees; nothing of ours is hidden by this.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace qv::platform {
namespace gtk {

namespace {

std::filesystem::path runtime_folder() {
    const auto runtime = user_runtime_folder();
    if (!runtime) {
        throw std::runtime_error("no runtime folder for the icon files");
    }
    return *runtime;
}

}  // namespace

IconFolder::IconFolder(const std::string& prefix) : folder_(runtime_folder(), prefix) {}

std::filesystem::path IconFolder::write(const std::string& name, ImageBytes image) const {
    const std::filesystem::path path = folder_.path() / name;
    // Replaced in place when written again (the notification icon): O_TRUNC,
    // where a new file would refuse the name.
    const UniqueFd file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) {
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    if (!write_all(file.get(), reinterpret_cast<const char*>(image.data), image.size)) {
        throw std::system_error(errno, std::generic_category(), "write " + path.string());
    }
    return path;
}

ObjectPtr<GdkPixbuf> load_pixbuf(ImageBytes image, int size) {
    if (image.data == nullptr || image.size == 0) {
        return nullptr;
    }
    ObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    const bool decoded = gdk_pixbuf_loader_write(loader.get(), image.data, image.size, nullptr) &&
                         gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* pixbuf = decoded ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (pixbuf == nullptr) {
        if (!decoded) {
            gdk_pixbuf_loader_close(loader.get(), nullptr);
        }
        return nullptr;
    }
    if (size > 0) {
        return ObjectPtr<GdkPixbuf>(
            gdk_pixbuf_scale_simple(pixbuf, size, size, GDK_INTERP_BILINEAR));
    }
    return ObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)));
}

std::string display_text(const std::string& text) {
    return sanitize_utf8(text);
}

}  // namespace gtk

namespace {

// One GTK desktop at a time: its loop and its notifications are the process's
// (GTK itself is initialised once per process). Another may be made once it has
// gone: a start that failed tells the person on a desktop of its own. Not once
// the display has gone, though: GTK's thread that found it stopped inside GTK,
// holding GLib's default loop for good, and a new desktop would wait for it.
std::atomic<bool> g_made{false};
std::atomic<bool> g_display_gone{false};

class GtkDesktop;

// The X server's connection, watched for its end, as when the session ends.
// Xlib ends the process when an X call finds the connection broken (GDK's
// handler calls _exit(1) at once), so the program could neither answer its
// callers nor remove its files. Nor can GTK be given the failed call back: it
// goes on with what the dead connection never answered and crashes, or waits
// for ever. So GTK's thread stops for good inside the handler, and the
// owner's thread, which never calls GTK itself, ends the program in order.
// That holds from the moment GTK opens the display: a session can end while
// the program starts. Xlib's handler and GDK's display are the process's, and
// one GTK desktop exists at a time: this state is the process's too,
// `desktop` the one there is. GTK's thread alone makes X calls.
struct ConnectionWatch {
    Display* display = nullptr;  // once GTK has opened it
    XIOErrorHandler previous = nullptr;
    GtkDesktop* desktop = nullptr;
};
ConnectionWatch g_watch;

// GTK and the libraries under it run on a thread of their own; the owner's
// thread runs posted work and timers, as the headless desktop does, and asks
// GTK's thread for each icon, window and notification, waiting for the
// answer. What the user does comes back as posted work.
class GtkDesktop final : public LoopDesktop {
public:
    explicit GtkDesktop(std::string application) : application_(std::move(application)) {}

    ~GtkDesktop() override {
        bool finished = false;
        {
            std::unique_lock<std::mutex> guard(lock_);
            if (!gone_ && !finished_) {
                queue_for_gtk([this] { g_main_loop_quit(loop_); });
                changed_.wait(guard, [this] { return finished_ || gone_; });
            }
            finished = finished_;
        }
        if (finished) {
            gtk_thread_.join();
        } else {
            gtk_thread_.detach();  // stopped for good with the display
        }
        g_watch.desktop = nullptr;
        g_made = false;
    }

    // Opens the display on GTK's own thread; false when it cannot (the thread
    // has ended), or when the display went away meanwhile.
    bool start() {
        gtk_thread_ = std::thread([this] { run_gtk(); });
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return opened_ || finished_ || gone_; });
        return opened_ && !gone_;
    }

    std::string_view name() const override { return "gtk"; }

    bool interactive() const override { return true; }

    std::unique_ptr<TrayIcon> create_tray_icon(const TraySpec& spec) override {
        auto made = on_gtk([&]() -> std::unique_ptr<TrayIcon> {
            try {
                auto tray = gtk::make_tray_icon(spec, icons(), poster());
                watch_session_bus();
                return tray;
            } catch (const std::exception&) {
                return nullptr;
            }
        });
        if (!made || !*made) {
            return nullptr;
        }
        return std::make_unique<Tray>(*this, std::move(*made));
    }

    bool notify(const Notification& notification) override {
        return on_gtk([&] { return show_notification(notification); }).value_or(false);
    }

    std::unique_ptr<Dialog> show_choice_dialog(const ChoiceDialogSpec& spec,
                                               ChoiceDialogEvents events) override {
        return window(
            on_gtk([&] { return gtk::make_choice_dialog(spec, std::move(events), poster()); }));
    }

    std::unique_ptr<Dialog> show_device_picker(DevicePickerSpec spec) override {
        return window(on_gtk([&] { return gtk::make_device_picker(std::move(spec), poster()); }));
    }

    bool open(const std::string& target) override { return open_with_preferred_program(target); }

    // GTK's thread, inside Xlib's handler, once the connection has ended: the
    // owner hears of it, and this thread never returns into GTK.
    [[noreturn]] void connection_lost(Display* display) {
        // Xlib holds the display for an exit of the process on this thread;
        // given back, so that the libraries' clean-up at exit, on another
        // thread, can still take it.
        XUnlockDisplay(display);
        g_display_gone = true;
        post([this, name = std::string(DisplayString(display))] { report_display_lost(name); });
        {
            // Told under the lock: the owner may destroy this desktop as soon
            // as it sees gone_, and this thread never touches it again.
            std::lock_guard<std::mutex> guard(lock_);
            gone_ = true;
            changed_.notify_all();
        }
        for (;;) {
            ::pause();
        }
    }

private:
    // The owner's handle on something GTK's thread made: used and destroyed
    // there. Once the display is gone it is left as it is, seen by nobody.
    template <class Made>
    class OnGtkThread {
    public:
        OnGtkThread(GtkDesktop& desktop, std::unique_ptr<Made> made)
            : desktop_(desktop), made_(std::move(made)) {}
        ~OnGtkThread() {
            const auto destroyed = desktop_.on_gtk([this] {
                made_.reset();
                return true;
            });
            if (!destroyed) {
                static_cast<void>(made_.release());
            }
        }
        OnGtkThread(const OnGtkThread&) = delete;
        OnGtkThread& operator=(const OnGtkThread&) = delete;

    protected:
        GtkDesktop& desktop_;
        std::unique_ptr<Made> made_;
    };

    class Tray final : public TrayIcon, OnGtkThread<TrayIcon> {
    public:
        using OnGtkThread::OnGtkThread;
        bool show_frame(std::size_t frame) override {
            return desktop_.on_gtk([this, frame] { return made_->show_frame(frame); })
                .value_or(false);
        }
    };

    class Window final : public Dialog, OnGtkThread<Dialog> {
    public:
        using OnGtkThread::OnGtkThread;
    };

    std::unique_ptr<Dialog> window(std::optional<std::unique_ptr<Dialog>> made) {
        if (!made || !*made) {
            return nullptr;
        }
        return std::make_unique<Window>(*this, std::move(*made));
    }

    // Runs `call` on GTK's thread and returns what it returned; nothing when
    // the display is gone, or goes before the call returns.
    template <class Call>
    auto on_gtk(Call call) -> std::optional<decltype(call())> {
        using Result = decltype(call());
        struct Job {
            GtkDesktop* desktop;
            Call call;
            std::optional<Result> result;
            std::exception_ptr error;
            bool done = false;
        };
        auto job = std::make_shared<Job>(Job{this, std::move(call), std::nullopt, nullptr});
        std::unique_lock<std::mutex> guard(lock_);
        if (gone_) {
            return std::nullopt;
        }
        queue_for_gtk([job] {
            std::optional<Result> result;
            std::exception_ptr error;
            try {
                result.emplace(job->call());
            } catch (...) {
                error = std::current_exception();  // the caller's to handle
            }
            {
                std::lock_guard<std::mutex> done(job->desktop->lock_);
                job->result = std::move(result);
                job->error = error;
                job->done = true;
            }
            job->desktop->changed_.notify_all();
        });
        changed_.wait(guard, [&] { return job->done || gone_; });
        if (job->error) {
            std::rethrow_exception(job->error);
        }
        return std::move(job->result);
    }

    // Under lock_. Never run here, always queued: GLib would run a call on
    // this thread whenever GTK's does not hold its loop at that moment.
    void queue_for_gtk(std::function<void()> job) {
        if (for_gtk_.empty()) {
            g_idle_add(&GtkDesktop::run_queued, this);
        }
        for_gtk_.push_back(std::move(job));
    }

    static gboolean run_queued(gpointer data) {
        auto* desktop = static_cast<GtkDesktop*>(data);
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard<std::mutex> guard(desktop->lock_);
            jobs.swap(desktop->for_gtk_);
        }
        for (auto& job : jobs) {
            job();
        }
        return G_SOURCE_REMOVE;
    }

    // GTK's thread from here on.
    void run_gtk() {
        const bool gl_told = prepare_gtk();
        g_watch.desktop = this;
        const bool initialized = gtk_init_check(nullptr, nullptr);
        if (gl_told) {
            // Read by GTK's set-up alone: the programs the desktop starts (a
            // browser, a file manager) keep their own.
            ::unsetenv("GDK_GL");
        }
        if (!initialized) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                finished_ = true;
            }
            changed_.notify_all();
            return;
        }
        // GLib takes the name once per process, and complains at a second.
        static std::once_flag named;
        std::call_once(named, [this] { g_set_application_name(application_.c_str()); });
        loop_ = g_main_loop_new(nullptr, FALSE);
        watch_connection();
        {
            // What is asked from now on waits in the loop's queue.
            std::lock_guard<std::mutex> guard(lock_);
            opened_ = true;
        }
        changed_.notify_all();
        g_main_loop_run(loop_);
        if (bus_ != nullptr) {
            g_signal_handlers_disconnect_by_data(bus_, this);
            g_object_unref(bus_);
        }
        if (notify_is_initted()) {
            notify_uninit();
        }
        g_main_loop_unref(loop_);
        {
            std::lock_guard<std::mutex> guard(lock_);
            finished_ = true;
        }
        changed_.notify_all();
    }

    static bool prepare_gtk();

    // GTK's thread, once the tray has the session bus: its end, as at a
    // log-out, is the owner's to hear of. GIO would raise SIGTERM instead,
    // and the program could not tell why it ends.
    void watch_session_bus() {
        if (bus_ != nullptr) {
            return;
        }
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus_ == nullptr) {
            return;
        }
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
        g_signal_connect(bus_, "closed",
                         G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                             auto* desktop = static_cast<GtkDesktop*>(data);
                             desktop->post([desktop] { desktop->report_session_bus_lost(); });
                         }),
                         this);
    }
    void watch_connection();

    bool show_notification(const Notification& notification) {
        if (!notify_is_initted() && !notify_init(application_.c_str())) {
            return false;
        }
        std::string icon_path;
        if (notification.icon.data != nullptr) {
            try {
                icon_path = icons().write("notification.png", notification.icon).string();
            } catch (const std::exception&) {
                icon_path.clear();  // shown without an icon
            }
        }
        gtk::ObjectPtr<NotifyNotification> shown(
            notify_notification_new(gtk::display_text(notification.title).c_str(),
                                    gtk::display_text(notification.text).c_str(),
                                    icon_path.empty() ? nullptr : icon_path.c_str()));
        notify_notification_set_timeout(shown.get(),
                                        static_cast<gint>(notification.timeout.count()));
        GError* error = nullptr;
        const bool accepted = notify_notification_show(shown.get(), &error);
        if (error != nullptr) {
            g_error_free(error);
        }
        return accepted;
    }

    gtk::Poster poster() {
        return [this](UiWork work) { return post(std::move(work)); };
    }

    const gtk::IconFolder& icons() {
        if (!icons_) {
            icons_ = std::make_unique<gtk::IconFolder>(icon_folder_prefix(application_));
        }
        return *icons_;
    }

    std::string application_;
    std::thread gtk_thread_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;          // GTK's thread's
    std::unique_ptr<gtk::IconFolder> icons_;  // GTK's thread's

    std::mutex lock_;  // what GTK's thread is asked and answers, and its state
    std::condition_variable changed_;
    std::deque<std::function<void()>> for_gtk_;
    bool opened_ = false;    // GTK's loop takes what is asked
    bool gone_ = false;      // the display went away
    bool finished_ = false;  // GTK's thread has ended
};

// While GTK opens the display the only connection there is is the one it
// opens; after that, the one it opened.
int on_connection_broken(Display* display) {
    if ((g_watch.display != nullptr && display != g_watch.display) || g_watch.desktop == nullptr) {
        return g_watch.previous != nullptr ? g_watch.previous(display) : 0;
    }
    g_watch.desktop->connection_lost(display);
}

// Once per process, before GTK opens the display; true when GDK_GL was set
// here, to be taken back once GTK has read it.
bool GtkDesktop::prepare_gtk() {
    static std::once_flag prepared;
    bool told = false;
    std::call_once(prepared, [&told] {
        // GDK asks the X server about OpenGL while it opens the display,
        // through Mesa, which reads a reply that a connection broken at that
        // moment never gave, and crashes. Nothing here draws with OpenGL.
        // Added last to the environment and taken back before anything else
        // changes it, so that other threads reading it meanwhile find every
        // other entry where it was.
        told = std::getenv("GDK_GL") == nullptr && ::setenv("GDK_GL", "disable", 0) == 0;
        // GDK puts its handler for a broken connection in the first time it
        // makes an X display object, which would be while it opens one: made
        // here, before, so that the handler put in after it is there
        // throughout the opening.
        g_type_class_unref(g_type_class_ref(GDK_TYPE_X11_DISPLAY));
        g_watch.previous = XSetIOErrorHandler(&on_connection_broken);
    });
    return told;
}

// GTK's display, when it is an X server's. GDK's Wayland back end has no such
// hook: there the toolkit still ends the program when its display goes.
void GtkDesktop::watch_connection() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return;
    }
    // GDK keeps its display open for the next desktop.
    g_watch.display = gdk_x11_display_get_xdisplay(display);
}

}  // namespace

std::unique_ptr<Desktop> make_gtk_desktop(const std::string& application) {
    if (g_made.exchange(true)) {
        throw std::logic_error("GTK is already in use in this process");
    }
    if (g_display_gone) {
        g_made = false;
        return nullptr;
    }
    // Destroyed when it cannot start, which lets another be made.
    auto desktop = std::make_unique<GtkDesktop>(application);
    if (!desktop->start()) {
        return nullptr;
    }
    return desktop;
}

}  // namespace qv::platform
