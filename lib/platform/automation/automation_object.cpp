/*
 * Implements reference counting for automation objects, per-thread initialisation, and a
 * process-wide registry of class factories and running objects guarded by one mutex. Lookups copy
 * what they need while holding the lock: a factory, or an object with an extra reference. They
 * call into objects only after the lock is released. Every function that hands out an object ends
 * in query_into, which asks for the wanted interface and then drops the reference obtained on the
 * way, so the caller owns exactly the reference the query added. Registration tokens tie each
 * registry entry to the handle whose destruction removes it.
 */
#include "platform/automation/automation_object.hpp"

#include "platform/query/query_service.hpp"
#include "platform/text/ascii.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace qv::platform::automation {
namespace {

// A tally read only by live_count, so relaxed ordering is enough.
std::atomic<std::size_t> g_live_objects{0};

// How often the calling thread has initialised automation, less its uninitialisations.
thread_local unsigned t_initialize_count = 0;

std::u16string lower_case(std::u16string_view text) {
    return ascii_lower_case(text);
}

// "{" 8-4-4-4-12 hex digits "}".
bool is_class_id(std::u16string_view text) {
    // Each 'h' takes one hex digit and every other character must match literally, so only
    // 38-character texts such as "{0123abcd-0000-0000-0000-00000000ffff}" pass.
    constexpr std::u16string_view kShape = u"{hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh}";
    if (text.size() != kShape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (kShape[i] == u'h' ? ascii_hex_digit_value(text[i]) < 0 : text[i] != kShape[i]) {
            return false;
        }
    }
    return true;
}

// Ids are stored lower-cased so lookups can compare lower-cased requests exactly; the token lets
// unregister find the entry.
struct ClassEntry {
    std::uint64_t token;
    std::u16string class_id;    // lower case
    std::u16string program_id;  // lower case
    ClassFactory factory;
};

struct ActiveEntry {
    std::uint64_t token;
    std::u16string class_id;
    Object* object;
};

// Registered classes and running objects; registrations are rare, lookups
// happen on any thread.
struct Registry {
    std::mutex mutex;
    // Starts at 1 because token 0 marks a Registration that holds nothing.
    std::uint64_t next_token = 1;
    std::vector<ClassEntry> classes;
    std::vector<ActiveEntry> active;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

void unregister(std::uint64_t token) {
    Object* released = nullptr;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        std::erase_if(r.classes, [&](const ClassEntry& entry) { return entry.token == token; });
        const auto found =
            std::find_if(r.active.begin(), r.active.end(),
                         [&](const ActiveEntry& entry) { return entry.token == token; });
        if (found != r.active.end()) {
            released = found->object;
            r.active.erase(found);
        }
    }
    // Released outside the lock: the last release deletes the object, and a destructor that
    // reached the registry would lock this mutex again on the same thread.
    if (released != nullptr) {
        released->release();
    }
}

// Takes over the caller's reference. On success only query's new reference survives, in out. On
// failure the object is released and may be deleted.
ResultCode query_into(Object* object, Interface wanted, Object** out) {
    const ResultCode result = object->query(wanted, out);
    object->release();
    return result;
}

}  // namespace

Object::Object() noexcept {
    g_live_objects.fetch_add(1, std::memory_order_relaxed);
}

Object::~Object() {
    g_live_objects.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t Object::live_count() noexcept {
    return g_live_objects.load(std::memory_order_relaxed);
}

std::uint32_t Object::add_ref() noexcept {
    // Taking a reference from one already held needs no ordering.
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint32_t Object::release() noexcept {
    // Acquire-release makes each holder's writes visible to the thread that deletes; nothing may
    // touch the object after the count reaches 0.
    const std::uint32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

ResultCode Object::query(Interface wanted, Object** out) noexcept {
    if (out == nullptr) {
        return kInvalidArgument;
    }
    // none is refused whatever a subclass offers; a refusal also clears *out.
    if (wanted == Interface::none || !offers(wanted)) {
        *out = nullptr;
        return kNoInterface;
    }
    add_ref();
    *out = this;
    return kOk;
}

bool Object::offers(Interface wanted) const noexcept {
    return wanted == Interface::unknown;
}

ResultCode Object::member_id(std::u16string_view, MemberId&) noexcept {
    return kUnknownName;
}

ResultCode Object::invoke(MemberId, unsigned, const InvokeParameters&, Variant*,
                          ExceptionInfo*) noexcept {
    return kMemberNotFound;
}

ResultCode Object::next(std::uint32_t, Variant*, std::uint32_t*) noexcept {
    return kNoInterface;
}

ResultCode Object::load(std::u16string_view, std::uint32_t) noexcept {
    return kNoInterface;
}

ResultCode initialize_thread() noexcept {
    // The old count decides: the first call sees 0 and answers kOk, the second sees 1 and answers
    // kFalse, and each must be matched by an uninitialise.
    return t_initialize_count++ == 0 ? kOk : kFalse;
}

void uninitialize_thread() noexcept {
    if (t_initialize_count > 0) {
        --t_initialize_count;
    }
}

bool thread_initialized() noexcept {
    return t_initialize_count > 0;
}

ResultCode bind_moniker(std::u16string_view name, Interface wanted, Object** out) noexcept {
    if (out == nullptr) {
        return kInvalidArgument;
    }
    *out = nullptr;
    if (!thread_initialized()) {
        return kNotInitialized;
    }
    Object* object = nullptr;
    const ResultCode result = bind_query_service(name, &object);
    if (!succeeded(result)) {
        return result;
    }
    return query_into(object, wanted, out);
}

ResultCode class_id_from_text(std::u16string_view text, std::u16string& class_id) {
    // Text starting with '{' must be a full id, so "{abc}" fails instead of being looked up as a
    // program id.
    if (!text.empty() && text.front() == u'{') {
        if (!is_class_id(text)) {
            return kInvalidClassText;
        }
        class_id = lower_case(text);
        return kOk;
    }
    const std::u16string program_id = lower_case(text);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const ClassEntry& entry : r.classes) {
        // Empty text matches nothing, not even classes registered without a program id; the
        // earliest matching registration wins.
        if (!program_id.empty() && entry.program_id == program_id) {
            class_id = entry.class_id;
            return kOk;
        }
    }
    return kInvalidClassText;
}

ResultCode create_instance(std::u16string_view class_id, Interface wanted, Object** out) noexcept {
    if (out == nullptr) {
        return kInvalidArgument;
    }
    *out = nullptr;
    if (!thread_initialized()) {
        return kNotInitialized;
    }
    ClassFactory factory;
    {
        const std::u16string id = lower_case(class_id);
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const ClassEntry& entry : r.classes) {
            if (entry.class_id == id) {
                // Copied so the factory runs after the lock is dropped; a factory that used the
                // registry would otherwise lock the mutex again.
                factory = entry.factory;
                break;
            }
        }
    }
    if (!factory) {
        return kClassNotRegistered;
    }
    Object* object = factory();
    if (object == nullptr) {
        return kOutOfMemory;
    }
    return query_into(object, wanted, out);
}

ResultCode get_active_object(std::u16string_view class_id, Interface wanted,
                             Object** out) noexcept {
    if (out == nullptr) {
        return kInvalidArgument;
    }
    *out = nullptr;
    if (!thread_initialized()) {
        return kNotInitialized;
    }
    Object* object = nullptr;
    {
        const std::u16string id = lower_case(class_id);
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const ActiveEntry& entry : r.active) {
            if (entry.class_id == id) {
                object = entry.object;
                // Taken under the lock so a concurrent unregister cannot delete the object before
                // query_into, which drops this extra reference.
                object->add_ref();
                break;
            }
        }
    }
    if (object == nullptr) {
        return kObjectUnavailable;
    }
    return query_into(object, wanted, out);
}

Registration::Registration(Registration&& other) noexcept : token_(other.token_) {
    // Zeroing the source's token keeps its destructor from unregistering the entry now owned here.
    other.token_ = 0;
}

Registration& Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        if (token_ != 0) {
            unregister(token_);
        }
        token_ = other.token_;
        other.token_ = 0;
    }
    return *this;
}

Registration::~Registration() {
    if (token_ != 0) {
        unregister(token_);
    }
}

Registration register_class(std::u16string class_id, std::u16string program_id,
                            ClassFactory factory) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const std::uint64_t token = r.next_token++;
    r.classes.push_back({token, lower_case(class_id), lower_case(program_id), std::move(factory)});
    return Registration(token);
}

Registration register_active_object(std::u16string class_id, Object* object) {
    object->add_ref();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const std::uint64_t token = r.next_token++;
    r.active.push_back({token, lower_case(class_id), object});
    return Registration(token);
}

}  // namespace qv::platform::automation
