/*
 * Reads and invokes member paths: invoke_path copies the path, traverse_sub_objects invokes every
 * segment but the last to reach the target object, and invoke_with_arguments calls the last
 * segment with the caller's flags. SegmentArguments reads each segment: it cuts off the member
 * name and converts one argument from the shared ArgumentSource per "%" and letter, so arguments
 * are consumed strictly in path order. get_value picks a result type from a letter, lets the
 * invocation coerce the result to it, and writes it through the caller's typed pointer. Strings
 * allocated for a segment are freed after its call, and object references are held in Ref<Object>.
 */
#include "device/com/member_path.hpp"

#include "device/com/conversions.hpp"
#include "device/com/dispatch.hpp"

#include <string>

namespace qv::com {
namespace {

namespace automation = platform::automation;
using automation::ExceptionInfo;
using automation::InvokeParameters;
using automation::MemberId;
using automation::Ref;

// A "%" also ends the name; read handles it apart because it starts an argument as well.
bool ends_name(char16_t c) {
    return c == u' ' || c == u'(' || c == u'=';
}

// Calls one member by name with converted arguments; `result`, when given, is
// initialised first.
ResultCode invoke_by_name(unsigned flags, Variant* result, std::uint32_t count, Object* object,
                          const char16_t* name, Variant* arguments) {
    // A nonzero argument count needs an array, while a count of zero accepts a null one.
    if (object == nullptr || name == nullptr || (count != 0 && arguments == nullptr)) {
        return automation::kInvalidArgument;
    }
    MemberId id = 0;
    // The name is looked up on each call; if the lookup fails, `result` is left untouched, because
    // it is only initialised afterwards.
    const ResultCode found = object->member_id(name, id);
    if (!automation::succeeded(found)) {
        return found;
    }
    if (result != nullptr) {
        automation::variant_init(*result);
    }
    // For a property put, the automation convention names the first array entry as the value to
    // assign; that entry holds the last argument given.
    static constexpr MemberId kPutName = automation::kPropertyPutMember;
    InvokeParameters parameters{arguments, count, nullptr, 0};
    if ((flags & (automation::invoke_flags::property_put |
                  automation::invoke_flags::property_put_ref)) != 0) {
        parameters.named = &kPutName;
        parameters.named_count = 1;
    }
    ExceptionInfo exception;
    const ResultCode invoked = object->invoke(id, flags, parameters, result, &exception);
    // The strings reported with kException are freed here, so callers see just the code.
    if (invoked == automation::kException) {
        free_exception_strings(exception);
    }
    return invoked;
}

// Walks every segment but the last, each invoked on the object the one before
// yielded. Answers that last object (one reference, for the caller) and where
// the last segment starts.
ResultCode traverse_sub_objects(Object* start, char16_t* path, ArgumentSource& source,
                                Ref<Object>& owner, char16_t*& last_segment) {
    // Example: ".Items(%d).Name" skips the dot, invokes "Items" with one integer on `start`, and
    // leaves last_segment at "Name".
    if (*path == u'.') {
        ++path;
    }
    // The extra reference lets `current` own and release every object the same way, without taking
    // away the caller's reference to `start`.
    start->add_ref();
    Ref<Object> current = Ref<Object>::adopt(start);
    for (;;) {
        char16_t* dot = path;
        while (*dot != u'\0' && *dot != u'.') {
            ++dot;
        }
        // With no further dot, this segment is the last and is left for the caller; otherwise the
        // dot is cut to NUL so the segment reads as its own text.
        if (*dot == u'\0') {
            break;
        }
        *dot = u'\0';
        SegmentArguments arguments;
        // This segment's arguments are taken from the source now, before those of later segments,
        // which keeps the source in path order.
        ResultCode result = arguments.read(path, source);
        if (!automation::succeeded(result)) {
            return result;
        }
        Variant value;
        result = invoke_by_name(
            automation::invoke_flags::method | automation::invoke_flags::property_get, &value,
            arguments.count(), current.get(), arguments.name(), arguments.arguments());
        // Strings allocated for the call are freed at once, and the next segment reads into a
        // fresh set.
        arguments.clear();
        // A non-object result is converted in place to an object with named members; if that
        // fails, the value is cleared so nothing is left held.
        if (automation::succeeded(result) && value.type != ValueType::object) {
            result = automation::variant_change_type(value, value, automation::kLocalBool,
                                                     ValueType::object);
            if (!automation::succeeded(result)) {
                automation::variant_clear(value);
            }
        }
        if (!automation::succeeded(result)) {
            return result;
        }
        // The value's reference is adopted, and the assignment releases the previous object; a
        // null object stops the walk with kNoInterface.
        current = Ref<Object>::adopt(value.object);
        if (!current) {
            return automation::kNoInterface;
        }
        path = dot + 1;
    }
    // On success the caller's Ref holds the final object; on any early return `current` releases
    // it instead.
    owner = std::move(current);
    last_segment = path;
    return automation::kOk;
}

ResultCode invoke_with_arguments(unsigned flags, ValueType wanted, Variant* result, Object* object,
                                 char16_t* segment, ArgumentSource& source) {
    // The last segment reads from the same source, continuing after the arguments
    // traverse_sub_objects took.
    SegmentArguments arguments;
    ResultCode outcome = arguments.read(segment, source);
    if (!automation::succeeded(outcome)) {
        return outcome;
    }
    outcome = invoke_by_name(flags, result, arguments.count(), object, arguments.name(),
                             arguments.arguments());
    arguments.clear();
    // An empty `wanted` (the v letter) keeps the result as returned; otherwise a result of a
    // different type is converted in place, and a failed conversion clears the result.
    if (automation::succeeded(outcome) && result != nullptr && wanted != ValueType::empty &&
        result->type != wanted) {
        outcome = automation::variant_change_type(*result, *result, automation::kLocalBool, wanted);
        if (!automation::succeeded(outcome)) {
            automation::variant_clear(*result);
        }
    }
    return outcome;
}

}  // namespace

void free_exception_strings(ExceptionInfo& info) {
    automation::bstring_free(info.source);
    automation::bstring_free(info.description);
    automation::bstring_free(info.help_file);
    // Resetting after freeing keeps a second call from freeing the same strings again.
    info = ExceptionInfo();
}

// Example: "Item(%d, %s)" is cut at "(", giving the name "Item"; "%d" fills slot 24 and "%s" fills
// slot 23, so count() is 2 and arguments() starts at slot 23 with the string first.
ResultCode SegmentArguments::read(char16_t* segment, ArgumentSource& source) {
    // Frees anything a previous read left, so one object can read several segments in turn.
    clear();
    name_ = segment;
    bool name_ended = false;
    for (char16_t* p = segment; *p != u'\0'; ++p) {
        // The first blank, "(" or "=" is cut to NUL and ends the name; later ones, such as commas
        // and parentheses, are simply skipped.
        if (!name_ended && ends_name(*p)) {
            *p = u'\0';
            name_ended = true;
            continue;
        }
        if (*p != u'%') {
            continue;
        }
        const char16_t letter = p[1];
        // A "%" right after the name, as in "Item%d", also ends it; the letter was read before the
        // cut.
        if (!name_ended) {
            *p = u'\0';
            name_ended = true;
        }
        // A "%" at the very end, or a 26th argument, is refused, and everything already taken is
        // freed.
        if (letter == u'\0' || count_ == kMaxSegmentArguments) {
            clear();
            return automation::kInvalidArgument;
        }
        // Slots fill from the back: the first argument goes to slot 24, the next to slot 23, and
        // so on, which puts the last argument first in the array.
        const std::size_t slot = kMaxSegmentArguments - 1 - count_;
        const ResultCode taken = take(letter, source, slots_[slot], owned_[slot]);
        if (!automation::succeeded(taken)) {
            clear();
            return taken;
        }
        ++count_;
        ++p;  // past the letter
    }
    return automation::kOk;
}

ResultCode SegmentArguments::take(char16_t letter, ArgumentSource& source, Variant& slot,
                                  bool& owned) {
    // T is resolved on each call, so a later dispatch_initialize changes the choice for all later
    // reads.
    if (letter == u'T') {
        letter = unicode_strings() ? u'S' : u's';
    }
    // Only strings this function allocates are marked owned; a B string, an object or a v value
    // stays the caller's and is never freed by clear.
    owned = false;
    Variant value;
    ResultCode result = automation::kOk;
    switch (letter) {
        case u'd':
        case u'p':
            value.type = ValueType::int32;
            value.int32 = source.int32();
            break;
        case u'u':
            value.type = ValueType::uint32;
            value.uint32 = source.uint32();
            break;
        case u'e':
            value.type = ValueType::float64;
            value.float64 = source.real();
            break;
        case u'b':
            value.type = ValueType::boolean;
            // Any nonzero integer becomes the automation true value.
            value.boolean = source.int32() != 0 ? automation::kTrue : automation::kFalseValue;
            break;
        case u'B':
            value.type = ValueType::string;
            value.string = source.bstring();
            break;
        case u'S': {
            const char16_t* text = source.utf16();
            value.type = ValueType::string;
            // A null text passes as a null string; otherwise the copy takes the text's full
            // length.
            if (text != nullptr) {
                value.string =
                    automation::bstring_alloc(text, std::char_traits<char16_t>::length(text));
                // On allocation failure the slot is left as it was, with nothing to free.
                if (value.string == nullptr) {
                    return automation::kOutOfMemory;
                }
            } else {
                value.string = nullptr;
            }
            owned = true;
            break;
        }
        case u's':
            value.type = ValueType::string;
            result = string_to_bstr(source.narrow(), &value.string);
            // A failed conversion writes no string, so nothing is marked owned.
            owned = automation::succeeded(result);
            break;
        case u'D':
            value.type = ValueType::date;
            value.date = source.real();
            break;
        case u'W':
            value.type = ValueType::date;
            result = system_time_to_variant_time(source.system_time(), &value.date);
            break;
        case u'f':
            value.type = ValueType::date;
            result = file_time_to_variant_time(source.file_time(), &value.date);
            break;
        case u't':
            value.type = ValueType::date;
            result = time_t_to_variant_time(source.time(), &value.date);
            break;
        case u'o':
            value.type = ValueType::object;
            value.object = source.object();
            break;
        case u'O':
            value.type = ValueType::unknown;
            value.object = source.object();
            break;
        case u'v': {
            const Variant* given = source.variant();
            if (given == nullptr) {
                return automation::kInvalidArgument;
            }
            // The caller's variant is copied bit for bit and not owned, so its resources stay the
            // caller's to clear.
            value = *given;
            break;
        }
        case u'm':
            // An error value of parameter-not-found marks an omitted optional argument in
            // automation calls.
            value.type = ValueType::error;
            value.error = automation::kParameterNotFound;
            break;
        default:
            return automation::kInvalidArgument;
    }
    // The slot is written only on success, so a failed date or string conversion leaves nothing
    // half set for clear to free.
    if (automation::succeeded(result)) {
        slot = value;
    }
    return result;
}

void SegmentArguments::clear() {
    // All slots are walked, because the used ones sit at the back; name_ is left as it is.
    for (std::size_t i = 0; i < kMaxSegmentArguments; ++i) {
        if (owned_[i]) {
            automation::variant_clear(slots_[i]);
        }
        slots_[i] = Variant();
        owned_[i] = false;
    }
    count_ = 0;
}

// v maps to empty, which tells invoke_with_arguments to leave the result unconverted; m and every
// unknown letter are no result type.
bool result_type_of(char16_t letter, ValueType& type) {
    if (letter == u'T') {
        letter = unicode_strings() ? u'S' : u's';
    }
    switch (letter) {
        case u'd':
        case u'p':
            type = ValueType::int32;
            return true;
        case u'u':
            type = ValueType::uint32;
            return true;
        case u'e':
            type = ValueType::float64;
            return true;
        case u'b':
            type = ValueType::boolean;
            return true;
        case u'B':
        case u'S':
        case u's':
            type = ValueType::string;
            return true;
        case u'D':
        case u'W':
        case u'f':
        case u't':
            type = ValueType::date;
            return true;
        case u'o':
            type = ValueType::object;
            return true;
        case u'O':
            type = ValueType::unknown;
            return true;
        case u'v':
            type = ValueType::empty;
            return true;
        default:
            return false;
    }
}

ResultCode invoke_path(unsigned flags, ValueType wanted, Variant* result, Object* object,
                       const char16_t* path, ArgumentSource& arguments) {
    if (object == nullptr || path == nullptr) {
        return automation::kInvalidArgument;
    }
    // Reading cuts the path with NULs, so it works on a copy.
    std::array<char16_t, kPathBufferUnits> buffer;
    std::size_t length = 0;
    // At most 512 units are copied, and a path that fills the buffer without a NUL is refused, so
    // 511 characters is the longest accepted, with the NUL at index 511.
    while (length < buffer.size() && path[length] != u'\0') {
        buffer[length] = path[length];
        ++length;
    }
    if (length == buffer.size()) {
        return automation::kInvalidArgument;
    }
    buffer[length] = u'\0';

    // `owner` keeps the object the last segment runs on and releases it when this function
    // returns.
    Ref<Object> owner;
    char16_t* last_segment = nullptr;
    const ResultCode walked =
        traverse_sub_objects(object, buffer.data(), arguments, owner, last_segment);
    if (!automation::succeeded(walked)) {
        return walked;
    }
    // The same source continues into the last segment, so its arguments follow those of the
    // earlier segments.
    return invoke_with_arguments(flags, wanted, result, owner.get(), last_segment, arguments);
}

ResultCode get_value(const char* result_type, void* out, Object* object, const char16_t* path,
                     ArgumentSource& arguments) {
    // `object` and `path` are checked later, by invoke_path.
    if (out == nullptr || result_type == nullptr) {
        return automation::kInvalidArgument;
    }
    // A leading "%" is skipped, and the byte is read unsigned so a high byte is not sign-extended;
    // a lone "%" gives NUL, which result_type_of refuses.
    char16_t letter =
        static_cast<unsigned char>(result_type[0] == '%' ? result_type[1] : result_type[0]);
    if (letter == u'T') {
        letter = unicode_strings() ? u'S' : u's';
    }
    ValueType wanted = ValueType::empty;
    if (!result_type_of(letter, wanted)) {
        return automation::kInvalidArgument;
    }
    // The invocation converts the result to `wanted`, so each case below reads the member that
    // this type fills.
    Variant value;
    const ResultCode invoked =
        invoke_path(automation::invoke_flags::method | automation::invoke_flags::property_get,
                    wanted, &value, object, path, arguments);
    if (!automation::succeeded(invoked)) {
        return invoked;
    }
    ResultCode result = automation::kOk;
    switch (letter) {
        case u'd':
        case u'p':
            *static_cast<std::int32_t*>(out) = value.int32;
            break;
        case u'u':
            *static_cast<std::uint32_t*>(out) = value.uint32;
            break;
        case u'e':
            *static_cast<double*>(out) = value.float64;
            break;
        // Any nonzero truth value is written as -1, and false as 0.
        case u'b':
            *static_cast<std::int32_t*>(out) = value.boolean != 0 ? -1 : 0;
            break;
        // The string is handed out without clearing `value`, so the caller owns it and frees it.
        case u'B':
        case u'S':
            *static_cast<BString*>(out) = value.string;
            break;
        case u's':
            // The converted copy goes to the caller, and the automation string is freed.
            result = bstr_to_string(value.string, static_cast<char**>(out));
            automation::variant_clear(value);
            break;
        case u'D':
            *static_cast<double*>(out) = value.date;
            break;
        // Dates hold no resources, so nothing needs clearing; a failed conversion leaves `out`
        // unwritten.
        case u'W':
            result = variant_time_to_system_time(value.date, static_cast<SystemTime*>(out));
            break;
        case u'f':
            result = variant_time_to_file_time(value.date, static_cast<FileTime*>(out));
            break;
        case u't':
            result = variant_time_to_time_t(value.date, static_cast<std::int64_t*>(out));
            break;
        case u'o':
        case u'O':
            // A null object answers kNoInterface; otherwise the variant's reference passes to the
            // caller uncleared.
            if (value.object == nullptr) {
                return automation::kNoInterface;
            }
            *static_cast<Object**>(out) = value.object;
            break;
        // Only v reaches here, since result_type_of refused every other letter; the variant is
        // copied as it is, and the caller clears it.
        default:  // v
            *static_cast<Variant*>(out) = value;
            break;
    }
    return result;
}

}  // namespace qv::com
