/*
 * Implements the Bluetooth radio on BlueZ over the system D-Bus, with GIO loaded at run time
 * rather than linked. gio() opens libgio once and binds a table of function pointers that every
 * later call goes through; the unique_ptr aliases give each GLib object back through that table.
 * Each query opens a private bus connection whose handshake is bounded by a CancelAt thread, makes
 * one call without bus activation, and reads the typed reply. find_paired_devices walks all
 * managed objects, and lookup_service reads one device's UUIDs property. The only shared state is
 * the static function table.
 */
#include "platform/bluetooth/bluetooth.hpp"

#include "platform/text/ascii.hpp"

#include <dlfcn.h>
#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace qv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The bus name of every call made here; the paths and interfaces vary per call.
constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
constexpr const char* kDeviceInterface = "org.bluez.Device1";
// Listing asks one local daemon for what it already knows.
constexpr std::chrono::milliseconds kListLimit{2000};

// GIO's D-Bus client and the GLib libraries beneath it, opened the first time
// Bluetooth is asked about: a dozen libraries and some two megabytes that a
// process which never asks (the idle agent without a display) does not carry.
// Only the declarations of <gio/gio.h> are used; every call goes through here.
struct Gio {
    // Each pointer has the exact type of the GLib function it stands for, so calls through it are
    // checked like direct calls.
    decltype(&::g_object_unref) object_unref;
    decltype(&::g_free) free;
    decltype(&::g_error_free) error_free;
    decltype(&::g_error_matches) error_matches;
    decltype(&::g_io_error_quark) io_error_quark;
    decltype(&::g_cancellable_new) cancellable_new;
    decltype(&::g_cancellable_cancel) cancellable_cancel;
    decltype(&::g_dbus_address_get_for_bus_sync) dbus_address_get_for_bus_sync;
    decltype(&::g_dbus_connection_new_for_address_sync) dbus_connection_new_for_address_sync;
    decltype(&::g_dbus_connection_set_exit_on_close) dbus_connection_set_exit_on_close;
    decltype(&::g_dbus_connection_close) dbus_connection_close;
    decltype(&::g_dbus_connection_call_sync) dbus_connection_call_sync;
    decltype(&::g_dbus_error_is_remote_error) dbus_error_is_remote_error;
    decltype(&::g_dbus_error_get_remote_error) dbus_error_get_remote_error;
    decltype(&::g_variant_unref) variant_unref;
    decltype(&::g_variant_new) variant_new;
    decltype(&::g_variant_is_object_path) variant_is_object_path;
    decltype(&::g_variant_get_type_string) variant_get_type_string;
    decltype(&::g_variant_get_child_value) variant_get_child_value;
    decltype(&::g_variant_n_children) variant_n_children;
    decltype(&::g_variant_lookup_value) variant_lookup_value;
    decltype(&::g_variant_get_string) variant_get_string;
    decltype(&::g_variant_get_boolean) variant_get_boolean;
    decltype(&::g_variant_get_variant) variant_get_variant;
};

// dlsym returns a void*, so the cast makes it the pointer's own type. False when the symbol is
// absent; the && chain in open_gio then stops at the first miss.
template <class Function>
bool bind_symbol(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

// RTLD_NOW resolves everything at load, and RTLD_LOCAL keeps GLib's symbols out of the global
// namespace for later libraries.
std::optional<Gio> open_gio() {
    // Never closed: GLib cannot be unloaded.
    void* library = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return std::nullopt;
    }
    // Value-initialised, so every pointer is null until bound.
    Gio gio{};
    const bool bound =
        bind_symbol(library, "g_object_unref", gio.object_unref) &&
        bind_symbol(library, "g_free", gio.free) &&
        bind_symbol(library, "g_error_free", gio.error_free) &&
        bind_symbol(library, "g_error_matches", gio.error_matches) &&
        bind_symbol(library, "g_io_error_quark", gio.io_error_quark) &&
        bind_symbol(library, "g_cancellable_new", gio.cancellable_new) &&
        bind_symbol(library, "g_cancellable_cancel", gio.cancellable_cancel) &&
        bind_symbol(library, "g_dbus_address_get_for_bus_sync",
                    gio.dbus_address_get_for_bus_sync) &&
        bind_symbol(library, "g_dbus_connection_new_for_address_sync",
                    gio.dbus_connection_new_for_address_sync) &&
        bind_symbol(library, "g_dbus_connection_set_exit_on_close",
                    gio.dbus_connection_set_exit_on_close) &&
        bind_symbol(library, "g_dbus_connection_close", gio.dbus_connection_close) &&
        bind_symbol(library, "g_dbus_connection_call_sync", gio.dbus_connection_call_sync) &&
        bind_symbol(library, "g_dbus_error_is_remote_error", gio.dbus_error_is_remote_error) &&
        bind_symbol(library, "g_dbus_error_get_remote_error", gio.dbus_error_get_remote_error) &&
        bind_symbol(library, "g_variant_unref", gio.variant_unref) &&
        bind_symbol(library, "g_variant_new", gio.variant_new) &&
        bind_symbol(library, "g_variant_is_object_path", gio.variant_is_object_path) &&
        bind_symbol(library, "g_variant_get_type_string", gio.variant_get_type_string) &&
        bind_symbol(library, "g_variant_get_child_value", gio.variant_get_child_value) &&
        bind_symbol(library, "g_variant_n_children", gio.variant_n_children) &&
        bind_symbol(library, "g_variant_lookup_value", gio.variant_lookup_value) &&
        bind_symbol(library, "g_variant_get_string", gio.variant_get_string) &&
        bind_symbol(library, "g_variant_get_boolean", gio.variant_get_boolean) &&
        bind_symbol(library, "g_variant_get_variant", gio.variant_get_variant);
    // One missing symbol discards the whole table, so callers never see a partly bound one.
    if (!bound) {
        return std::nullopt;
    }
    return gio;
}

// Nothing when GIO is not installed: then there is no bus to ask either.
const Gio* gio() {
    // A function-local static is initialised once, even with concurrent first callers. A failed
    // load is cached too and never retried.
    static const std::optional<Gio> opened = open_gio();
    return opened ? &*opened : nullptr;
}

// Used only once gio() has answered.
const Gio& g() {
    // Precondition: gio() is non-null. Each BluezRadio method checks gio() before its first g()
    // call, and the deleters only run on objects made through g().
    return *gio();
}

// The deleters let unique_ptr release GLib objects through the loaded table instead of linked
// symbols.
struct ObjectUnref {
    void operator()(gpointer object) const { g().object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant* value) const { g().variant_unref(value); }
};
struct ErrorFree {
    void operator()(GError* error) const { g().error_free(error); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;

// Closes without waiting: a bus that stopped answering must not hold us.
struct ConnectionClose {
    // Null cancellable and callback make the close asynchronous. The unref then drops our only
    // reference.
    void operator()(GDBusConnection* connection) const {
        g().dbus_connection_close(connection, nullptr, nullptr, nullptr);
        g().object_unref(connection);
    }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionClose>;

// A null value counts as a mismatch, so "absent" and "wrong type" take the same branch in callers.
bool has_type(GVariant* value, const char* type) {
    return value != nullptr && std::strcmp(g().variant_get_type_string(value), type) == 0;
}

// Cancels `cancellable` at `deadline` unless destroyed first: a call's own
// time-out does not bound connecting, and a bus socket that accepts and stays
// silent would block the connection's handshake for minutes.
class CancelAt {
public:
    // The thread starts in the constructor and sleeps until `deadline` or until the destructor
    // sets done_.
    CancelAt(GCancellable* cancellable, Clock::time_point deadline)
        : thread_([this, cancellable, deadline] {
              std::unique_lock<std::mutex> lock(mutex_);
              // The predicate guards against spurious wake-ups and a destructor that ran before
              // the wait began. False here means the deadline passed with done_ still unset, so
              // the cancellable is cancelled.
              if (!condition_.wait_until(lock, deadline, [this] { return done_; })) {
                  g().cancellable_cancel(cancellable);
              }
          }) {}
    // done_ is set under the lock before notifying, and the join means the cancellable is never
    // touched after this returns. The caller must keep it alive until then.
    ~CancelAt() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        condition_.notify_one();
        thread_.join();
    }
    CancelAt(const CancelAt&) = delete;
    CancelAt& operator=(const CancelAt&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool done_ = false;
    // Declared last, so the mutex, condition and flag exist before the thread that uses them
    // starts.
    std::thread thread_;
};

// Clamped to at least 1 ms, so a passed deadline gives a call that fails almost at once rather
// than a zero or negative count. Deadline 300 ms ahead gives 300; 5 ms past gives 1.
int milliseconds_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
}

// A connection of our own to the system bus, or nothing with the reason.
Connection connect_system_bus(Clock::time_point deadline, Error& failure) {
    GError* error = nullptr;
    // The address comes from $DBUS_SYSTEM_BUS_ADDRESS or the standard socket; null with `error`
    // set when none can be found.
    gchar* address = g().dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
        failure.reset(error);
        return nullptr;
    }
    // The cancellable is declared before the timer's block, so it outlives the timer thread that
    // may cancel it.
    std::unique_ptr<GCancellable, ObjectUnref> cancellable(g().cancellable_new());
    GDBusConnection* connection = nullptr;
    {
        // The timer covers only the handshake, and its thread is joined at the block's end. Later
        // calls are bounded by their own time-outs.
        CancelAt timer(cancellable.get(), deadline);
        // AUTHENTICATION_CLIENT authenticates as a client, and MESSAGE_BUS_CONNECTION registers
        // with the bus so calls can be routed. A cancelled handshake fails with
        // G_IO_ERROR_CANCELLED.
        connection = g().dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable.get(), &error);
    }
    // Freed on both paths, after the connection no longer needs it.
    g().free(address);
    if (connection == nullptr) {
        failure.reset(error);
        return nullptr;
    }
    // A private connection; losing the bus must not end the process.
    g().dbus_connection_set_exit_on_close(connection, FALSE);
    return Connection(connection);
}

// Never starts bluetoothd through bus activation: a start that hangs would
// hold the caller for the bus's activation time-out. A reply of another type
// than `reply_type` is a failure, so that a reply is only ever read as the
// type it was checked to be.
Variant call(GDBusConnection* connection, const char* path, const char* interface,
             const char* method, GVariant* parameters, const char* reply_type,
             Clock::time_point deadline, Error& failure) {
    GError* error = nullptr;
    // A type string is a variant type as it stands (what G_VARIANT_TYPE does
    // without its check, which would call into GLib directly).
    GVariant* reply = g().dbus_connection_call_sync(
        connection, kBluez, path, interface, method, parameters,
        reinterpret_cast<const GVariantType*>(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        milliseconds_left(deadline), nullptr, &error);
    // Resetting with the new error also clears any earlier one, so after a success `failure` is
    // empty.
    failure.reset(error);
    return Variant(reply);
}

// variant_lookup_value returns a new reference, released by the Variant. Nothing when the property
// is absent or not a string.
std::optional<std::string> string_property(GVariant* properties, const char* name) {
    Variant value(g().variant_lookup_value(properties, name, nullptr));
    if (!has_type(value.get(), "s")) {
        return std::nullopt;
    }
    return std::string(g().variant_get_string(value.get(), nullptr));
}

// An absent or non-boolean property reads as false, so such a device counts as unpaired.
bool boolean_property(GVariant* properties, const char* name) {
    Variant value(g().variant_lookup_value(properties, name, nullptr));
    return has_type(value.get(), "b") && g().variant_get_boolean(value.get()) != FALSE;
}

// Empty for local errors (time-outs, broken connections), which carry no D-Bus error name. The
// returned name is freed with g_free after copying.
std::string remote_error_name(const GError* error) {
    if (error == nullptr || !g().dbus_error_is_remote_error(error)) {
        return {};
    }
    gchar* name = g().dbus_error_get_remote_error(error);
    std::string text = name == nullptr ? std::string() : name;
    g().free(name);
    return text;
}

ServiceLookup failed(int code, std::string detail) {
    return {ServiceLookup::Outcome::failed, code, std::move(detail)};
}

class BluezRadio final : public BluetoothRadio {
public:
    // Collapses "no Bluetooth" into an empty list, as the interface promises.
    std::vector<PairedBluetoothDevice> paired_devices() override {
        return find_paired_devices().value_or(std::vector<PairedBluetoothDevice>());
    }

    std::optional<std::vector<PairedBluetoothDevice>> find_paired_devices() override {
        if (gio() == nullptr) {
            return std::nullopt;
        }
        // One deadline covers both connecting and the call, 2 s in all.
        const Clock::time_point deadline = Clock::now() + kListLimit;
        Error error;
        Connection connection = connect_system_bus(deadline, error);
        if (!connection) {
            return std::nullopt;
        }
        const Variant reply =
            call(connection.get(), "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                 nullptr, "(a{oa{sa{sv}}})", deadline, error);
        // A failed call, or a reply of another type, is treated like having no Bluetooth.
        if (!reply) {
            return std::nullopt;
        }
        // Set once any object exposes Adapter1. Without one the whole answer is nothing, even if
        // device objects were listed.
        bool adapter = false;
        std::vector<PairedBluetoothDevice> devices;
        // The reply is a one-element tuple; its child is the array of (object path, interfaces)
        // entries.
        const Variant objects(g().variant_get_child_value(reply.get(), 0));
        const gsize count = g().variant_n_children(objects.get());
        for (gsize i = 0; i < count; ++i) {
            const Variant entry(g().variant_get_child_value(objects.get(), i));
            const Variant path(g().variant_get_child_value(entry.get(), 0));
            const Variant interfaces(g().variant_get_child_value(entry.get(), 1));
            const Variant adapter_properties(
                g().variant_lookup_value(interfaces.get(), kAdapterInterface, nullptr));
            adapter = adapter || adapter_properties != nullptr;
            const Variant properties(
                g().variant_lookup_value(interfaces.get(), kDeviceInterface, nullptr));
            // Skips objects that are not devices and devices that are not paired.
            if (!has_type(properties.get(), "a{sv}") ||
                !boolean_property(properties.get(), "Paired")) {
                continue;
            }
            PairedBluetoothDevice device;
            const std::optional<std::string> address = string_property(properties.get(), "Address");
            // A device whose Address is missing or malformed is dropped rather than listed with a
            // zero address.
            if (!address || !parse_bluetooth_address(*address, device.address)) {
                continue;
            }
            // A device that never told its name still has an alias: the name the
            // user gave it, else its address.
            device.name = string_property(properties.get(), "Name").value_or(std::string());
            if (device.name.empty()) {
                device.name = string_property(properties.get(), "Alias").value_or(std::string());
            }
            // The object path becomes the handle that lookup_service later checks and calls on.
            device.system_id = g().variant_get_string(path.get(), nullptr);
            devices.push_back(std::move(device));
        }
        if (!adapter) {
            return std::nullopt;
        }
        return devices;
    }

    ServiceLookup lookup_service(const PairedBluetoothDevice& device, std::string_view service_uuid,
                                 std::chrono::milliseconds limit) override {
        // `limit` bounds the whole lookup, connecting included.
        const Clock::time_point deadline = Clock::now() + limit;
        const std::string what = "Bluetooth service lookup on " + device.system_id;
        if (gio() == nullptr) {
            return failed(EIO, what + ": no D-Bus client (libgio-2.0) installed");
        }
        // A handle that is not a valid object path is refused here, before any connection is made.
        if (!g().variant_is_object_path(device.system_id.c_str())) {
            return failed(EINVAL, what + ": not a device of the system bus");
        }
        Error error;
        Connection connection = connect_system_bus(deadline, error);
        if (!connection) {
            // CANCELLED means CancelAt fired before the handshake finished, so it is reported as a
            // time-out; anything else is EIO with GLib's message.
            const bool late =
                g().error_matches(error.get(), g().io_error_quark(), G_IO_ERROR_CANCELLED);
            return failed(late ? ETIMEDOUT : EIO,
                          what + ": " +
                              (late ? "no connection to the system bus in time"
                                    : (error ? error->message : "no system bus")));
        }
        const Variant reply =
            call(connection.get(), device.system_id.c_str(), "org.freedesktop.DBus.Properties",
                 "Get", g().variant_new("(ss)", kDeviceInterface, "UUIDs"), "(v)", deadline, error);
        if (!reply) {
            // These names come only from remote errors; local failures fall through to the
            // time-out check.
            const std::string name = remote_error_name(error.get());
            // A device that knows no services yet, or was removed since it was listed.
            if (name == "org.freedesktop.DBus.Error.InvalidArgs" ||
                name == "org.freedesktop.DBus.Error.UnknownObject" ||
                name == "org.freedesktop.DBus.Error.UnknownProperty") {
                return {ServiceLookup::Outcome::not_offered, 0, {}};
            }
            // TIMED_OUT is raised when the call's own time-out, from milliseconds_left, runs out.
            const bool late =
                g().error_matches(error.get(), g().io_error_quark(), G_IO_ERROR_TIMED_OUT);
            return failed(late ? ETIMEDOUT : EIO,
                          what + ": " + (error ? error->message : "no reply"));
        }
        // The reply type "(v)" puts a boxed variant at child 0, and get_variant unboxes the
        // property value.
        const Variant boxed(g().variant_get_child_value(reply.get(), 0));
        const Variant uuids(g().variant_get_variant(boxed.get()));
        if (!has_type(uuids.get(), "as")) {
            return failed(EIO, what + ": the UUIDs are not a list of texts");
        }
        const gsize count = g().variant_n_children(uuids.get());
        for (gsize i = 0; i < count; ++i) {
            const Variant uuid(g().variant_get_child_value(uuids.get(), i));
            // Compared ignoring ASCII case, so BlueZ's text matches whatever case it uses; the
            // first match answers.
            if (equals_ignoring_ascii_case(g().variant_get_string(uuid.get(), nullptr),
                                           service_uuid)) {
                return {ServiceLookup::Outcome::offered, 0, {}};
            }
        }
        // An empty UUID list also lands here.
        return {ServiceLookup::Outcome::not_offered, 0, {}};
    }
};

}  // namespace

bool parse_bluetooth_address(std::string_view text, BluetoothAddress& out) {
    // Six two-digit pairs and five colons make 17 characters.
    if (text.size() != 17) {
        return false;
    }
    BluetoothAddress address{};
    for (std::size_t i = 0; i < 6; ++i) {
        const int high = ascii_hex_digit_value(text[i * 3]);
        const int low = ascii_hex_digit_value(text[i * 3 + 1]);
        // The last pair ends the text, so only the first five pairs are checked for a following
        // colon.
        if (high < 0 || low < 0 || (i < 5 && text[i * 3 + 2] != ':')) {
            return false;
        }
        // Text order is reversed into the array: for "00:1A:7D:DA:71:0B", pair 0 "00" goes to
        // address[5] and pair 5 "0B" to address[0]. "1A" gives 1*16+10 = 0x1A.
        address[5 - i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    // `out` is written only on success and is left untouched otherwise.
    out = address;
    return true;
}

std::shared_ptr<BluetoothRadio> system_bluetooth_radio() {
    // Holds no state of its own; every query opens its own connection.
    return std::make_shared<BluezRadio>();
}

}  // namespace qv::platform
