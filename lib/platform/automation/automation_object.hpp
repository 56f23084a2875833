#pragma once
// Late-bound automation objects: reference-counted, their members found by name
// and invoked with tagged values; some also enumerate or load a file. Objects
// are obtained by binding a moniker (a name that says what to connect to), by
// creating a registered class, or from the table of running objects.
//
// A thread initialises automation before it binds or creates objects and
// uninitialises it as often when done; the count is kept per thread.

#include "platform/automation/automation_value.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::platform::automation {

// What an object can be asked to be.
enum class Interface {
    none,          // no interface at all: never valid in a request
    unknown,       // every object
    dispatch,      // named members (member_id, invoke)
    enumerator,    // next
    persist_file,  // load
};

using MemberId = std::int32_t;
inline constexpr MemberId kValueMember = 0;
inline constexpr MemberId kPropertyPutMember = -3;  // names the value of a property put
inline constexpr MemberId kNewEnumMember = -4;      // answers an enumerator object

// How a member is invoked; a call may combine method and property_get.
namespace invoke_flags {
inline constexpr unsigned method = 1;
inline constexpr unsigned property_get = 2;
inline constexpr unsigned property_put = 4;
inline constexpr unsigned property_put_ref = 8;
}  // namespace invoke_flags

// The arguments of one invocation, last argument first.
struct InvokeParameters {
    Variant* arguments = nullptr;
    std::uint32_t count = 0;
    const MemberId* named = nullptr;  // ids of the last `named_count` arguments
    std::uint32_t named_count = 0;
};

// What a member that failed with kException reports; the strings belong to
// the caller once the call returns.
struct ExceptionInfo {
    ResultCode code = kOk;
    BString source = nullptr;
    BString description = nullptr;
    BString help_file = nullptr;
};

// Every operation answers with a result code and never throws. An object is
// created with one reference, held by its creator.
class Object {
public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    std::uint32_t add_ref() noexcept;
    // Deletes the object when the last reference goes; answers what is left.
    std::uint32_t release() noexcept;

    // This object, with a new reference, when it offers `wanted`.
    ResultCode query(Interface wanted, Object** out) noexcept;

    // Named members (Interface::dispatch). Names match without regard to ASCII case.
    virtual ResultCode member_id(std::u16string_view name, MemberId& id) noexcept;
    virtual ResultCode invoke(MemberId id, unsigned flags, const InvokeParameters& parameters,
                              Variant* result, ExceptionInfo* exception) noexcept;

    // Enumeration (Interface::enumerator): up to `count` further elements into
    // `elements`; kFalse when fewer than `count` were left.
    virtual ResultCode next(std::uint32_t count, Variant* elements,
                            std::uint32_t* fetched) noexcept;

    // Loading (Interface::persist_file) the object's state from a named file.
    virtual ResultCode load(std::u16string_view file_name, std::uint32_t mode) noexcept;

    // Objects alive in the process, for tests that prove nothing leaks.
    static std::size_t live_count() noexcept;

protected:
    Object() noexcept;
    virtual ~Object();

    // Interface::unknown is always offered.
    virtual bool offers(Interface wanted) const noexcept;

private:
    std::atomic<std::uint32_t> references_{1};
};

// Per-thread initialisation: kOk for the first call on a thread, kFalse for
// every further one; each needs its uninitialise. Uninitialising more often
// than initialising does nothing.
ResultCode initialize_thread() noexcept;
void uninitialize_thread() noexcept;
bool thread_initialized() noexcept;

// Binds the object a moniker names. The one moniker known is the query
// service's (platform/query/query_service.hpp); any other name gives kInvalidMoniker.
// The calling thread must be initialised.
ResultCode bind_moniker(std::u16string_view name, Interface wanted, Object** out) noexcept;

// A class is named by its id, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in hex,
// or by a program id registered for it.
using ClassFactory = std::function<Object*()>;

// The class id a text names: the text itself when it is a well-formed id
// (normalised to lower case), the registered id of a program id, otherwise
// kInvalidClassText.
ResultCode class_id_from_text(std::u16string_view text, std::u16string& class_id);

// A new instance of a registered class; kClassNotRegistered when none is.
ResultCode create_instance(std::u16string_view class_id, Interface wanted, Object** out) noexcept;

// The running instance registered for a class; kObjectUnavailable when none is.
ResultCode get_active_object(std::u16string_view class_id, Interface wanted, Object** out) noexcept;

// Keeps a class (or a running object) known for as long as it lives. Nothing
// is registered on Linux by default; tests register their own.
class Registration {
public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

private:
    friend Registration register_class(std::u16string, std::u16string, ClassFactory);
    friend Registration register_active_object(std::u16string, Object*);
    explicit Registration(std::uint64_t token) : token_(token) {}
    std::uint64_t token_ = 0;
};

// `class_id` must be a well-formed id; `program_id` may be empty.
Registration register_class(std::u16string class_id, std::u16string program_id,
                            ClassFactory factory);
// The table holds a reference on `object` until the registration goes.
Registration register_active_object(std::u16string class_id, Object* object);

// Holds one reference on an object and gives it back when it goes.
template <class T = Object>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller already holds.
    static Ref adopt(T* object) noexcept { return Ref(object); }
    Ref(const Ref& other) noexcept : object_(other.object_) {
        if (object_) {
            object_->add_ref();
        }
    }
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { reset(); }

    void reset() noexcept {
        if (object_) {
            object_->release();
            object_ = nullptr;
        }
    }
    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference to the caller.
    T* detach() noexcept {
        T* object = object_;
        object_ = nullptr;
        return object;
    }
    // For functions that hand out a reference through an out pointer; drops
    // the one held before.
    T** out() noexcept {
        reset();
        return &object_;
    }

private:
    explicit Ref(T* object) noexcept : object_(object) {}
    T* object_ = nullptr;
};

}  // namespace qv::platform::automation
