/*
 * Builds the two modeless GTK dialogs behind the Dialog interface: a message with a drop-down of
 * choices, and a device picker with a multi-select list. Both derive from OwnedDialog, which owns
 * the GtkDialog, routes its "response" signal to the subclass's respond, and hands the result to
 * the owner through the Poster, so it runs later on the owner's thread and never inside the GTK
 * signal. A shared flag, cleared by the destructor, drops results still queued when the window
 * goes. The window closes only when the owner destroys the Dialog, and outside this file the
 * classes are reachable only through the two factories at the end.
 */
#include "platform/desktop/gtk/gtk_parts.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>
#include <vector>

namespace qv::platform::gtk {
namespace {

// Button ids that GTK hands back in "response"; both dialogs treat any id other than kSend as a
// cancel.
enum Response : int { kSend = 1, kCancel = 2 };

// Base of both dialogs: a modeless GtkDialog that is closed only by its owner.
// What the user does reaches the owner as posted work, and only while the window
// still exists: a press that races with the owner closing the window is dropped.
class OwnedDialog : public Dialog {
public:
    // The flag is cleared first, so any report still queued on the owner's thread finds it false
    // and does nothing.
    ~OwnedDialog() override {
        *alive_ = false;
        // Nothing of the window may call back into this half-destroyed object.
        g_signal_handlers_disconnect_by_data(window_, this);
        // Destroying the window also destroys its children, so choices_, list_ and ok_ dangle from
        // here on.
        gtk_widget_destroy(window_);
    }
    // A copy would share window_ and the signal handlers bound to `this`, and the window would be
    // destroyed twice.
    OwnedDialog(const OwnedDialog&) = delete;
    OwnedDialog& operator=(const OwnedDialog&) = delete;

protected:
    OwnedDialog(const std::string& title, Poster post) : post_(std::move(post)) {
        window_ = gtk_dialog_new();
        gtk_window_set_title(GTK_WINDOW(window_), display_text(title).c_str());
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        // The handler gets `this` as data; the destructor's disconnect keeps it from firing on a
        // destroyed object.
        g_signal_connect_data(window_, "response",
                              G_CALLBACK(+[](GtkDialog*, gint response, gpointer self) {
                                  static_cast<OwnedDialog*>(self)->respond(response);
                              }),
                              this, nullptr, GConnectFlags(0));
        // The window manager's close button reports and leaves the closing to the
        // owner, like "Cancel".
        g_signal_connect_data(
            window_, "delete-event",
            G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }), nullptr,
            nullptr, GConnectFlags(0));
    }

    // Shows the window above the others and asks for the user's attention, as a
    // question that a web page waits on should.
    void present(GtkWidget* focus) {
        // Focus is grabbed only after the window is shown; a null focus leaves GTK's own choice.
        gtk_widget_show_all(window_);
        gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
        gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
        gtk_window_present(GTK_WINDOW(window_));
        if (focus != nullptr) {
            gtk_widget_grab_focus(focus);
        }
    }

    // Queues `call` for the owner unless the window is gone by the time it runs.
    void report(std::function<void()> call) {
        // The flag is captured by shared_ptr, so it outlives the dialog and is checked when the
        // work runs, not when it is queued. The Poster's result is not looked at.
        post_([alive = alive_, call = std::move(call)] {
            if (*alive) {
                call();
            }
        });
    }

    // Runs on GTK's thread from the "response" signal; implementations only read widgets and
    // report.
    virtual void respond(int response) = 0;

    // Owned by this class and destroyed in its destructor; subclasses fill it with buttons and
    // content.
    GtkWidget* window_ = nullptr;

private:
    Poster post_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class ChoiceDialog final : public OwnedDialog {
public:
    // Send is the default response and gets the focus through present, so the dialog opens ready
    // to send.
    ChoiceDialog(const ChoiceDialogSpec& spec, ChoiceDialogEvents events, Poster post)
        : OwnedDialog(spec.title, std::move(post)), events_(std::move(events)) {
        GtkWidget* send = gtk_dialog_add_button(GTK_DIALOG(window_), "_Send", kSend);
        gtk_dialog_add_button(GTK_DIALOG(window_), "_Cancel", kCancel);
        gtk_dialog_set_default_response(GTK_DIALOG(window_), kSend);

        GtkWidget* grid = gtk_grid_new();
        gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
        gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
        gtk_container_set_border_width(GTK_CONTAINER(grid), 10);

        // When the bytes are not an image, column 0 stays empty and the window keeps no icon; the
        // message stays in column 1 either way.
        if (auto icon = load_pixbuf(spec.icon, 48)) {
            GtkWidget* image = gtk_image_new_from_pixbuf(icon.get());
            gtk_widget_set_valign(image, GTK_ALIGN_START);
            gtk_grid_attach(GTK_GRID(grid), image, 0, 0, 1, 1);
            gtk_window_set_icon(GTK_WINDOW(window_), icon.get());
        }

        // A read-only text view in a scroller rather than a label, so a long message scrolls
        // inside the 310x150 area instead of growing the window; with no horizontal scrolling,
        // word-char wrapping breaks even long unbroken words.
        GtkWidget* text = gtk_text_view_new();
        gtk_text_view_set_editable(GTK_TEXT_VIEW(text), FALSE);
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(text), FALSE);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text), GTK_WRAP_WORD_CHAR);
        const std::string message = display_text(spec.message);
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)), message.c_str(),
                                 -1);
        GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                       GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
        gtk_widget_set_size_request(scroller, 310, 150);
        gtk_widget_set_hexpand(scroller, TRUE);
        gtk_widget_set_vexpand(scroller, TRUE);
        gtk_container_add(GTK_CONTAINER(scroller), text);
        gtk_grid_attach(GTK_GRID(grid), scroller, 1, 0, 1, 1);

        // The first choice is preselected; with no choices the active index stays -1 and Send
        // reports nothing chosen.
        choices_ = gtk_combo_box_text_new();
        for (const std::string& choice : spec.choices) {
            gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(choices_),
                                           display_text(choice).c_str());
        }
        if (!spec.choices.empty()) {
            gtk_combo_box_set_active(GTK_COMBO_BOX(choices_), 0);
        }
        gtk_widget_set_halign(choices_, GTK_ALIGN_START);
        gtk_widget_set_size_request(choices_, 150, -1);
        gtk_grid_attach(GTK_GRID(grid), choices_, 1, 1, 1, 1);

        gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(window_))), grid, TRUE,
                           TRUE, 0);
        present(send);
    }

private:
    void respond(int response) override {
        if (response == kSend) {
            // An active index of -1 (nothing chosen) becomes nullopt; an index of 2, for example,
            // reports 2, the position in spec.choices.
            const gint active = gtk_combo_box_get_active(GTK_COMBO_BOX(choices_));
            const std::optional<std::size_t> selected =
                active < 0 ? std::nullopt : std::optional(static_cast<std::size_t>(active));
            // Captures copies rather than `this`, so the posted work never touches the dialog's
            // members.
            report([on_send = events_.on_send, selected] { on_send(selected); });
        } else {
            report(events_.on_cancel);
        }
    }

    ChoiceDialogEvents events_;
    GtkWidget* choices_ = nullptr;
};

class DevicePicker final : public OwnedDialog {
public:
    // Model column ids; kColumns is their count, given to gtk_list_store_new.
    enum Column : int { kName, kAddress, kColumns };

    // OK starts insensitive and is enabled by the list's selection handler once any row is chosen.
    explicit DevicePicker(DevicePickerSpec spec, Poster post)
        : OwnedDialog(spec.title, std::move(post)), on_done_(std::move(spec.on_done)) {
        gtk_dialog_add_button(GTK_DIALOG(window_), display_text(spec.cancel).c_str(), kCancel);
        ok_ = gtk_dialog_add_button(GTK_DIALOG(window_), display_text(spec.accept).c_str(), kSend);
        gtk_dialog_set_default_response(GTK_DIALOG(window_), kSend);
        gtk_widget_set_sensitive(ok_, FALSE);

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_container_set_border_width(GTK_CONTAINER(box), 10);
        gtk_box_pack_start(GTK_BOX(box), wrapped_label(spec.prompt), FALSE, FALSE, 0);

        GtkWidget* focus = nullptr;
        if (spec.devices.empty()) {
            // Nothing to choose: say why in place of an empty list, so that the
            // user knows what to do instead of waiting for a device to appear.
            GtkWidget* frame = gtk_frame_new(nullptr);
            GtkWidget* none = wrapped_label(spec.no_device);
            gtk_widget_set_margin_start(none, 12);
            gtk_widget_set_margin_end(none, 12);
            gtk_widget_set_margin_top(none, 12);
            gtk_widget_set_margin_bottom(none, 12);
            gtk_container_add(GTK_CONTAINER(frame), none);
            gtk_box_pack_start(GTK_BOX(box), frame, TRUE, TRUE, 0);
            // With no list, list_ stays null and respond reports an empty choice even for OK,
            // which stays insensitive anyway.
            focus = gtk_dialog_get_widget_for_response(GTK_DIALOG(window_), kCancel);
        } else {
            gtk_box_pack_start(GTK_BOX(box), make_list(spec), TRUE, TRUE, 0);
            focus = list_;
        }
        gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(window_))), box, TRUE,
                           TRUE, 0);
        present(focus);
    }

private:
    // Wraps at about 50 characters and aligns left, so long prompts grow downward instead of
    // widening the dialog.
    static GtkWidget* wrapped_label(const std::string& text) {
        GtkWidget* label = gtk_label_new(display_text(text).c_str());
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        return label;
    }

    // The devices in a list of their own, in a scrolled frame; OK is offered
    // once a row is chosen.
    GtkWidget* make_list(const DevicePickerSpec& spec) {
        // Rows are appended in spec.devices order, so a row's index is the device's index there;
        // respond relies on this.
        GtkListStore* store = gtk_list_store_new(kColumns, G_TYPE_STRING, G_TYPE_STRING);
        for (const DeviceEntry& device : spec.devices) {
            GtkTreeIter row;
            gtk_list_store_append(store, &row);
            gtk_list_store_set(store, &row, kName, display_text(device.name).c_str(), kAddress,
                               display_text(device.address).c_str(), -1);
        }
        list_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
        // The tree view holds its own reference to the store, so it becomes the store's only owner
        // here.
        g_object_unref(store);
        const std::pair<Column, std::string> columns[] = {
            {kName, display_text(spec.name_column)}, {kAddress, display_text(spec.address_column)}};
        for (const auto& [column, title] : columns) {
            gtk_tree_view_append_column(
                GTK_TREE_VIEW(list_),
                gtk_tree_view_column_new_with_attributes(
                    title.c_str(), gtk_cell_renderer_text_new(), "text", column, nullptr));
        }
        GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(list_));
        // Several devices may be chosen at once; the handler below gets ok_ as data and toggles it
        // on the selected-row count.
        gtk_tree_selection_set_mode(selection, GTK_SELECTION_MULTIPLE);
        g_signal_connect_data(
            selection, "changed", G_CALLBACK(+[](GtkTreeSelection* changed, gpointer ok) {
                gtk_widget_set_sensitive(GTK_WIDGET(ok),
                                         gtk_tree_selection_count_selected_rows(changed) > 0);
            }),
            ok_, nullptr, GConnectFlags(0));

        GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
        gtk_widget_set_size_request(scroller, 360, 160);
        gtk_container_add(GTK_CONTAINER(scroller), list_);
        return scroller;
    }

    void respond(int response) override {
        std::vector<std::size_t> chosen;
        // list_ is null when there were no devices. Cancel and an OK with nothing chosen both
        // reach on_done as an empty vector.
        if (response == kSend && list_ != nullptr) {
            GList* rows = gtk_tree_selection_get_selected_rows(
                gtk_tree_view_get_selection(GTK_TREE_VIEW(list_)), nullptr);
            for (GList* row = rows; row != nullptr; row = row->next) {
                const gint* indices =
                    gtk_tree_path_get_indices(static_cast<GtkTreePath*>(row->data));
                // The list is flat, so the first index is the row number; with rows 0 and 2
                // selected, chosen is {0, 2}.
                if (indices != nullptr && indices[0] >= 0) {
                    chosen.push_back(static_cast<std::size_t>(indices[0]));
                }
            }
            // The returned list owns its paths, so each path is freed along with the list.
            g_list_free_full(rows, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
        }
        report([on_done = on_done_, chosen = std::move(chosen)] { on_done(chosen); });
    }

    std::function<void(std::vector<std::size_t>)> on_done_;
    GtkWidget* list_ = nullptr;
    GtkWidget* ok_ = nullptr;
};

}  // namespace

// The dialog shows itself on construction; destroying the returned object closes the window.
std::unique_ptr<Dialog> make_choice_dialog(const ChoiceDialogSpec& spec, ChoiceDialogEvents events,
                                           Poster post) {
    return std::make_unique<ChoiceDialog>(spec, std::move(events), std::move(post));
}

std::unique_ptr<Dialog> make_device_picker(DevicePickerSpec spec, Poster post) {
    return std::make_unique<DevicePicker>(std::move(spec), std::move(post));
}

}  // namespace qv::platform::gtk
