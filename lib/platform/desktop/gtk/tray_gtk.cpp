#include "platform/desktop/gtk/gtk_parts.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace qv::platform::gtk {
namespace {

// Where no indicator host listens (a tray that takes only embedded icons), the
// indicator stands in with an embedded tray icon. The library's own stand-in
// renames that icon right after making it (gtk_status_icon_set_name), and GTK
// then builds the icon's window a second time while the tray is still
// embedding the first: GDK sees a window mapped that it never saw unmapped and
// says so (a Gdk-CRITICAL at nearly every start). This stand-in is the same
// icon made once: from the indicator's icon file, shown unless the indicator
// is passive, its menu on a click, the default item on a middle click.
namespace standin {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon is the embedded tray icon

    void
    show_state(AppIndicator* indicator, gpointer data) {
    GtkStatusIcon* icon = GTK_STATUS_ICON(data);
    if (app_indicator_get_status(indicator) == APP_INDICATOR_STATUS_PASSIVE) {
        gtk_status_icon_set_visible(icon, FALSE);
        return;
    }
    const gchar* image = app_indicator_get_status(indicator) == APP_INDICATOR_STATUS_ATTENTION
                             ? app_indicator_get_attention_icon(indicator)
                             : app_indicator_get_icon(indicator);
    if (image != nullptr && g_path_is_absolute(image)) {
        gtk_status_icon_set_from_file(icon, image);
    } else if (image != nullptr) {
        gtk_status_icon_set_from_icon_name(icon, image);
    }
    gtk_status_icon_set_visible(icon, TRUE);
}

void pop_up_menu(GtkStatusIcon* icon, guint button, guint32 time, AppIndicator* indicator) {
    if (GtkMenu* menu = app_indicator_get_menu(indicator)) {
        gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
    }
}

GtkStatusIcon* make(AppIndicator* indicator) {
    GtkStatusIcon* icon = gtk_status_icon_new();
    if (const gchar* title = app_indicator_get_title(indicator)) {
        gtk_status_icon_set_title(icon, title);
    }
    show_state(indicator, icon);
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_STATUS,
                     G_CALLBACK(+[](AppIndicator* self, const gchar*, gpointer data) {
                         show_state(self, data);
                     }),
                     icon);
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ICON, G_CALLBACK(show_state), icon);
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ATTENTION_ICON, G_CALLBACK(show_state),
                     icon);
    g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon* self, gpointer data) {
                         pop_up_menu(self, 1, gtk_get_current_event_time(), APP_INDICATOR(data));
                     }),
                     indicator);
    g_signal_connect(icon, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon* self, guint button, guint time, gpointer data) {
                         pop_up_menu(self, button, time, APP_INDICATOR(data));
                     }),
                     indicator);
    g_signal_connect(
        icon, "button-release-event",
        G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
            GtkWidget* item = app_indicator_get_secondary_activate_target(APP_INDICATOR(data));
            if (event->button != 2 || item == nullptr || !gtk_widget_get_visible(item) ||
                !gtk_widget_get_sensitive(item)) {
                return FALSE;
            }
            gtk_widget_activate(item);
            return TRUE;
        }),
        indicator);
    return icon;
}

// An indicator host came up after all: the icon goes, the indicator shows there.
void drop(AppIndicator* indicator, GtkStatusIcon* icon) {
    g_signal_handlers_disconnect_by_data(indicator, icon);
    g_signal_handlers_disconnect_by_data(icon, indicator);
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

// The indicator with this stand-in; registered once per process.
GType indicator_type() {
    static const GType type = [] {
        const char* const name = "TevrinTrayIndicator";
        if (const GType known = g_type_from_name(name)) {
            return known;
        }
        return g_type_register_static_simple(
            APP_INDICATOR_TYPE, name, sizeof(AppIndicatorClass),
            [](gpointer klass, gpointer) {
                auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
                indicator_class->fallback = make;
                indicator_class->unfallback = drop;
            },
            sizeof(AppIndicator), nullptr, GTypeFlags(0));
    }();
    return type;
}

AppIndicator* make_indicator(const std::string& id, const std::string& icon) {
    auto* categories =
        static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
    const GEnumValue* category =
        g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    auto* indicator =
        APP_INDICATOR(g_object_new(indicator_type(), "id", id.c_str(), "category",
                                   category->value_nick, "icon-name", icon.c_str(), nullptr));
    g_type_class_unref(categories);
    return indicator;
}

}  // namespace standin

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
        indicator_ = standin::make_indicator(spec.id, frame_paths_.empty() ? "" : frame_paths_[0]);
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
