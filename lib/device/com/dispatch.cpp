/*
 * Implements the public entry points of the late-binding layer: it keeps the process-wide string
 * choice, creates or binds objects from a class text or a moniker name, and starts and steps
 * collection enumerations. Calls with a variable argument list wrap it in a VaListArguments and
 * hand over to invoke_path or get_value, which read the member path. References gained on the way
 * are held in Ref<Object> so they are released on every return. Only the reference produced by the
 * final query or enumerator step reaches the caller.
 */
#include "device/com/dispatch.hpp"

#include "device/com/member_path.hpp"

#include <atomic>
#include <string>

namespace qv::com {
namespace {

namespace automation = platform::automation;
using automation::Ref;

// Set by dispatch_initialize on any thread and read on every thread that reads
// a T: an atomic, so concurrent initialisations are no data race.
std::atomic<bool> g_unicode{false};

// A null pointer reads as empty text, so class_id_from_text is always handed a valid view.
std::u16string_view text_of(const char16_t* text) {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

// Turns a "{id}" text or a program id into the class id that create_instance and get_active_object
// take.
ResultCode class_id_of(const char16_t* class_text, std::u16string& class_id) {
    return automation::class_id_from_text(text_of(class_text), class_id);
}

}  // namespace

bool unicode_strings() {
    // Relaxed order is enough here, since the flag is a single independent value with no other
    // data published alongside it.
    return g_unicode.load(std::memory_order_relaxed);
}

ResultCode dispatch_initialize(bool init_com, bool unicode) {
    // The flag is stored before automation is initialised, so it takes effect even when that
    // initialisation fails.
    g_unicode.store(unicode, std::memory_order_relaxed);
    return init_com ? automation::initialize_thread() : automation::kOk;
}

void dispatch_uninitialize(bool uninit_com) {
    if (uninit_com) {
        automation::uninitialize_thread();
    }
}

ResultCode dispatch_create_object(const char16_t* class_text, Interface wanted, unsigned,
                                  const void*, Object** out) {
    if (class_text == nullptr || wanted == Interface::none || out == nullptr) {
        return automation::kInvalidArgument;
    }
    std::u16string class_id;
    const ResultCode named = class_id_of(class_text, class_id);
    if (!automation::succeeded(named)) {
        return named;
    }
    return automation::create_instance(class_id, wanted, out);
}

ResultCode dispatch_get_object_ex(const char16_t* name, const char16_t* class_text,
                                  Interface wanted, unsigned class_context, std::uint32_t reserved,
                                  Object** out) {
    // Either a name or a class is needed, and reserved must be zero; `out` is nulled before any
    // work, so failures before the final query leave it null.
    if ((name == nullptr && class_text == nullptr) || wanted == Interface::none || out == nullptr ||
        reserved != 0) {
        return automation::kInvalidArgument;
    }
    *out = nullptr;
    // With no class, the name alone is parsed and bound as a moniker.
    if (class_text == nullptr) {
        return automation::bind_moniker(name, wanted, out);
    }
    Ref<Object> object;
    // With both a name and a class, a new instance is created through its persist-file interface,
    // loads the named file in mode 0, and is then queried for the wanted interface; the
    // persist-file reference in `object` is released on return.
    if (name != nullptr) {
        ResultCode result = dispatch_create_object(class_text, Interface::persist_file,
                                                   class_context, nullptr, object.out());
        if (automation::succeeded(result)) {
            result = object->load(name, 0);
        }
        return automation::succeeded(result) ? object->query(wanted, out) : result;
    }
    // With a class alone, the running instance registered for that class is fetched as unknown and
    // then queried for the wanted interface.
    std::u16string class_id;
    ResultCode result = class_id_of(class_text, class_id);
    if (automation::succeeded(result)) {
        result = automation::get_active_object(class_id, Interface::unknown, object.out());
    }
    return automation::succeeded(result) ? object->query(wanted, out) : result;
}

ResultCode dispatch_get_object(const char16_t* name, const char16_t* class_text, Object** out) {
    // Asks for the named-member interface from an in-process or local server, with reserved zero.
    return dispatch_get_object_ex(name, class_text, Interface::dispatch,
                                  kInProcessServer | kLocalServer, 0, out);
}

ResultCode dispatch_get_value(const char* result_type, void* out, Object* object,
                              const char16_t* path, ...) {
    std::va_list arguments;
    va_start(arguments, path);
    const ResultCode result = dispatch_get_value_v(result_type, out, object, path, arguments);
    va_end(arguments);
    return result;
}

ResultCode dispatch_get_value_v(const char* result_type, void* out, Object* object,
                                const char16_t* path, std::va_list arguments) {
    // The adapter copies the list, so the caller's own va_list stays unread and is still the
    // caller's to end.
    VaListArguments source(arguments);
    return get_value(result_type, out, object, path, source);
}

ResultCode dispatch_invoke(unsigned flags, ValueType wanted, Variant* result, Object* object,
                           const char16_t* path, std::va_list arguments) {
    VaListArguments source(arguments);
    return invoke_path(flags, wanted, result, object, path, source);
}

ResultCode dispatch_enum_begin(Object** out, Object* object, const char16_t* path, ...) {
    std::va_list arguments;
    va_start(arguments, path);
    const ResultCode result = dispatch_enum_begin_v(out, object, path, arguments);
    va_end(arguments);
    return result;
}

ResultCode dispatch_enum_begin_v(Object** out, Object* object, const char16_t* path,
                                 std::va_list arguments) {
    if (out == nullptr || object == nullptr) {
        return automation::kInvalidArgument;
    }
    *out = nullptr;
    Ref<Object> collection;
    // With a path, the collection is whatever the path yields, converted to an object with named
    // members.
    if (path != nullptr) {
        const ResultCode got =
            dispatch_get_value_v("%o", collection.out(), object, path, arguments);
        if (!automation::succeeded(got)) {
            return got;
        }
    } else {
        // The extra reference balances the one the Ref releases, so the caller's own reference to
        // `object` stays intact.
        object->add_ref();
        collection = Ref<Object>::adopt(object);
    }
    Variant value;
    automation::ExceptionInfo exception;
    const automation::InvokeParameters none{};
    // The collection is asked for its new-enumerator member, as a method or as a property getter,
    // with no arguments.
    const ResultCode invoked = collection->invoke(
        automation::kNewEnumMember,
        automation::invoke_flags::method | automation::invoke_flags::property_get, none, &value,
        &exception);
    // The collection is released here; from now on only the returned value is needed.
    collection.reset();
    if (invoked == automation::kException) {
        free_exception_strings(exception);
    }
    if (!automation::succeeded(invoked)) {
        automation::variant_clear(value);
        return invoked;
    }
    // The value must be an object of either kind and non-null, otherwise the answer is
    // kNoInterface; clearing the value afterwards drops its reference, leaving the caller only the
    // one from query.
    ResultCode result = automation::kNoInterface;
    if ((value.type == ValueType::object || value.type == ValueType::unknown) &&
        value.object != nullptr) {
        result = value.object->query(Interface::enumerator, out);
    }
    automation::variant_clear(value);
    return result;
}

ResultCode dispatch_enum_next_object(Object* enumerator, Object** out) {
    if (enumerator == nullptr || out == nullptr) {
        return automation::kInvalidArgument;
    }
    Variant element;
    // Asks for one element; any answer but kOk, including the false answer at the end of the
    // collection, is passed back after the element is cleared.
    ResultCode result = enumerator->next(1, &element, nullptr);
    if (result != automation::kOk) {
        automation::variant_clear(element);
        return result;
    }
    // An element of another type is converted in place to an object with named members.
    if (element.type != ValueType::object) {
        result = automation::variant_change_type(element, element, 0, ValueType::object);
        if (!automation::succeeded(result)) {
            automation::variant_clear(element);
            return result;
        }
    }
    *out = element.object;
    // The element is not cleared, so its object reference is the one handed to the caller through
    // `out`.
    return automation::kOk;
}

}  // namespace qv::com
