#include "platform/gtk/gtk_parts.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace qv::platform::gtk {
namespace {

// The tray protocol of today's desktops (a status notifier item on the session
// bus); where no tray host listens for it, the library shows an embedded tray
// icon instead. Either way the host reads the icon from a file, so each frame is
// written once into the icon folder and the animation switches between files.
class IndicatorTray final : public TrayIcon {
public:
    IndicatorTray(const TraySpec& spec, const IconFolder& icons, Poster post)
        : on_command_(spec.on_command), post_(std::move(post)) {
        for (std::size_t frame = 0; frame < spec.frames.size(); ++frame) {
            char name[32];
            std::snprintf(name, sizeof name, "frame-%02zu.png", frame);
            frame_paths_.push_back(icons.write(name, spec.frames[frame]).string());
        }
        const std::string tooltip = display_text(spec.tooltip);
        indicator_ =
            app_indicator_new(spec.id.c_str(), frame_paths_.empty() ? "" : frame_paths_[0].c_str(),
                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_title(indicator_, tooltip.c_str());
        menu_ = build_menu(spec.menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        tooltip_ = tooltip;
    }

    ~IndicatorTray() override {
        // Passive first, so the tray host drops the icon before the object goes.
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }

    bool show_frame(std::size_t frame) override {
        if (frame >= frame_paths_.size()) {
            return false;
        }
        app_indicator_set_icon_full(indicator_, frame_paths_[frame].c_str(), tooltip_.c_str());
        return true;
    }

private:
    struct Activation {
        IndicatorTray* tray;
        int command;
    };

    GtkWidget* build_menu(const std::vector<MenuItem>& items) {
        GtkWidget* menu = gtk_menu_new();
        g_object_ref_sink(menu);  // ours as well as the indicator's
        for (const MenuItem& item : items) {
            if (item.command == 0) {
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                continue;
            }
            GtkWidget* entry = gtk_menu_item_new_with_label(display_text(item.label).c_str());
            if (item.is_default) {
                gchar* bold =
                    g_markup_printf_escaped("<b>%s</b>", display_text(item.label).c_str());
                gtk_label_set_markup(GTK_LABEL(gtk_bin_get_child(GTK_BIN(entry))), bold);
                g_free(bold);
                // A middle click on the icon chooses it, where the tray host offers that.
                default_item_ = entry;
            }
            g_signal_connect_data(
                entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    const auto* activation = static_cast<Activation*>(data);
                    activation->tray->choose(activation->command);
                }),
                new Activation{this, item.command},
                [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                GConnectFlags(0));
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        gtk_widget_show_all(menu);
        if (default_item_ != nullptr) {
            app_indicator_set_secondary_activate_target(indicator_, default_item_);
        }
        return menu;
    }

    void choose(int command) {
        if (on_command_) {
            post_([call = on_command_, command] { call(command); });
        }
    }

    std::function<void(int)> on_command_;
    Poster post_;
    std::vector<std::string> frame_paths_;
    std::string tooltip_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkWidget* default_item_ = nullptr;
};

}  // namespace

std::unique_ptr<TrayIcon> make_tray_icon(const TraySpec& spec, const IconFolder& icons,
                                         Poster post) {
    return std::make_unique<IndicatorTray>(spec, icons, std::move(post));
}

}  // namespace qv::platform::gtk
