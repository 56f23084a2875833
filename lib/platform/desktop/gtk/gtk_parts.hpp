#pragma once
// The pieces of the GTK desktop: the tray icon, the two dialogs and the small
// helpers they share. GTK's thread only.

#include "platform/desktop/desktop.hpp"
#include "platform/system/owned_folder.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-object.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace qv::platform::gtk {

// Queues a call for the owner's UI thread. Callbacks to the desktop's owner
// never run on GTK's thread, nor inside a GTK signal emission: the owner may
// destroy the very window that emitted it.
using Poster = std::function<bool(UiWork)>;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

// A folder of this process's files that other programs read (the tray host reads
// the icon files); removed with what is in it when the owner goes, or by a later
// start when the owner ended without its exit.
class IconFolder {
public:
    // A new private folder in the user's runtime folder, named `prefix` and a
    // random ending; throws std::runtime_error or std::system_error when none
    // can be made.
    explicit IconFolder(const std::string& prefix);
    IconFolder(const IconFolder&) = delete;
    IconFolder& operator=(const IconFolder&) = delete;

    // Writes the image as `name` (0600, never through a link) and returns its path.
    std::filesystem::path write(const std::string& name, ImageBytes image) const;

private:
    OwnedFolder folder_;
};

// The image decoded and, when `size` is given, scaled to size x size; nothing
// when the bytes are not an image.
ObjectPtr<GdkPixbuf> load_pixbuf(ImageBytes image, int size = 0);

// Texts go to GTK as valid UTF-8 only: ill-formed parts are dropped.
std::string display_text(const std::string& text);

std::unique_ptr<TrayIcon> make_tray_icon(const TraySpec& spec, const IconFolder& icons,
                                         Poster post);
std::unique_ptr<Dialog> make_choice_dialog(const ChoiceDialogSpec& spec, ChoiceDialogEvents events,
                                           Poster post);
std::unique_ptr<Dialog> make_device_picker(DevicePickerSpec spec, Poster post);

}  // namespace qv::platform::gtk
