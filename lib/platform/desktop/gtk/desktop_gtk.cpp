#include "platform/desktop/gtk/desktop_gtk.hpp"

#include "platform/desktop/desktop_open.hpp"
#include "platform/desktop/gtk/gtk_parts.hpp"
#include "platform/desktop/ui_loop.hpp"
#include "platform/system/named_mutex.hpp"
#include "platform/system/owned_folder.hpp"
#include "platform/system/unique_fd.hpp"
#include "platform/text/unicode.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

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
// gone: a start that failed tells the person on a desktop of its own.
std::atomic<bool> g_made{false};

class GtkDesktop final : public Desktop {
public:
    explicit GtkDesktop(std::string application)
        : application_(std::move(application)), loop_(g_main_loop_new(nullptr, FALSE)) {}

    ~GtkDesktop() override {
        g_idle_remove_by_data(this);
        for (guint timer : timers_) {
            g_source_remove(timer);
        }
        if (notify_is_initted()) {
            notify_uninit();
        }
        g_main_loop_unref(loop_);
        g_made = false;
    }

    std::string_view name() const override { return "gtk"; }

    bool interactive() const override { return true; }

    bool post(UiWork work) override {
        bool was_empty = false;
        if (!queue_.push(std::move(work), &was_empty)) {
            return false;
        }
        if (was_empty) {
            g_idle_add(&GtkDesktop::drain, this);
        }
        return true;
    }

    void run() override {
        if (!queue_.closed()) {
            g_main_loop_run(loop_);
        }
        queue_.take();  // destroyed unrun: releases what the work held
    }

    void quit() override {
        // Quitting through the loop's own queue also ends a run() that has not
        // started yet, which g_main_loop_quit alone would not. The call holds the
        // loop: when run() never gets to it, it may run after this desktop is gone.
        // The loop is taken before the queue closes: a run() on another thread
        // returns as soon as it sees the queue closed, and its owner may destroy
        // this desktop while this call goes on.
        GMainLoop* const loop = g_main_loop_ref(loop_);
        queue_.close();
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer held) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(held));
                return G_SOURCE_REMOVE;
            },
            loop, [](gpointer held) { g_main_loop_unref(static_cast<GMainLoop*>(held)); });
    }

    std::optional<TimerId> start_timer(std::chrono::milliseconds period,
                                       std::function<void()> tick) override {
        struct Tick {
            GtkDesktop* desktop;
            std::function<void()> call;
        };
        const guint id = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(period.count()),
            [](gpointer data) -> gboolean {
                auto* timer = static_cast<Tick*>(data);
                timer->desktop->guarded(timer->call);
                return G_SOURCE_CONTINUE;
            },
            new Tick{this, std::move(tick)},
            [](gpointer data) { delete static_cast<Tick*>(data); });
        if (id == 0) {
            return std::nullopt;
        }
        timers_.push_back(id);
        return id;
    }

    void stop_timer(TimerId timer) override {
        const auto found = std::find(timers_.begin(), timers_.end(), timer);
        if (found != timers_.end()) {
            timers_.erase(found);
            g_source_remove(static_cast<guint>(timer));
        }
    }

    std::unique_ptr<TrayIcon> create_tray_icon(const TraySpec& spec) override {
        try {
            return gtk::make_tray_icon(spec, icons(), poster());
        } catch (const std::exception&) {
            return nullptr;
        }
    }

    bool notify(const Notification& notification) override {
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

    std::unique_ptr<Dialog> show_choice_dialog(const ChoiceDialogSpec& spec,
                                               ChoiceDialogEvents events) override {
        return gtk::make_choice_dialog(spec, std::move(events), poster());
    }

    std::unique_ptr<Dialog> show_device_picker(DevicePickerSpec spec) override {
        return gtk::make_device_picker(std::move(spec), poster());
    }

    bool open(const std::string& target) override { return open_with_preferred_program(target); }

private:
    static gboolean drain(gpointer data) {
        auto* desktop = static_cast<GtkDesktop*>(data);
        for (UiWork& work : desktop->queue_.take()) {
            if (desktop->queue_.closed()) {
                break;
            }
            desktop->guarded(work);
        }
        return G_SOURCE_REMOVE;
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
    GMainLoop* loop_;
    UiQueue queue_;
    std::vector<guint> timers_;
    std::unique_ptr<gtk::IconFolder> icons_;
};

}  // namespace

std::unique_ptr<Desktop> make_gtk_desktop(const std::string& application) {
    if (g_made.exchange(true)) {
        throw std::logic_error("GTK is already in use in this process");
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        g_made = false;
        return nullptr;
    }
    // GLib takes the name once per process, and complains at a second.
    static std::once_flag named;
    std::call_once(named, [&application] { g_set_application_name(application.c_str()); });
    return std::make_unique<GtkDesktop>(application);
}

}  // namespace qv::platform
