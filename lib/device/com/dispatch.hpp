#pragma once
// Drives automation objects through late binding, in the manner of a script:
// a member path such as ".ExecQuery(%S)" with a type letter for each argument
// and for the result. Plain functions that answer result codes and hand their
// results out through pointers.
//
// Member path: an optional leading ".", then segments separated by "."; each
// segment is a member name, optionally followed by an argument part. The name
// ends at the first blank, "(", "=" or "%". In the argument part only "%" and
// the letter after it count: each pair takes one argument from the caller's
// list; every other character (parentheses, commas, blanks) is ignored. Every
// segment but the last must yield an object, on which the next one is invoked.
// At most 511 characters and 25 arguments per segment.
//
// Type letters (argument taken / result written):
//   d p  32-bit signed integer            u  32-bit unsigned integer
//   e    double                           b  32-bit truth value (result -1 or 0)
//   B    an existing string, passed as it is (result: the string, caller frees it)
//   S    UTF-16 text (const char16_t*), copied for the call (result: a new string)
//   s    UTF-8 text (const char*), converted (result: char*, free_narrow_string)
//   T    S when dispatch_initialize was asked for unicode, else s
//   D    double holding a date            W  SystemTime*, as a date
//   f    FileTime*, as a date              t  int64 UTC seconds, as a local date
//   o    Object* with named members        O  any Object*
//        (result: the object, with a reference for the caller; kNoInterface if none)
//   v    Variant*, copied bit for bit (result: the value unconverted; caller clears it)
//   m    nothing: marks an omitted optional argument (not a result type)
// A result type is one letter, "%" in front optional. Any other letter gives
// kInvalidArgument.
//
// Objects handed out belong to the caller, who releases them; whatever the
// functions obtain on the way is released before they return.

#include "platform/automation/automation_object.hpp"

#include <cstdarg>
#include <cstdint>

namespace qv::com {

using platform::automation::Interface;
using platform::automation::Object;
using platform::automation::ResultCode;
using platform::automation::ValueType;
using platform::automation::Variant;

// Where an object's class may run, for dispatch_create_object.
inline constexpr unsigned kInProcessServer = 1;
inline constexpr unsigned kLocalServer = 4;

// Sets the meaning of T for the whole process (from any thread) and, when
// `init_com` is set, initialises automation on the calling thread: kOk the first
// time, kFalse when the thread was initialised already. Either success needs
// its dispatch_uninitialize(true).
ResultCode dispatch_initialize(bool init_com, bool unicode);
void dispatch_uninitialize(bool uninit_com);

// A new instance of the class a text names ("{id}" or a program id).
ResultCode dispatch_create_object(const char16_t* class_text, Interface wanted,
                                  unsigned class_context, const void* server_info, Object** out);

// Binds an existing object: by moniker name alone; or a new instance of a class
// that loads the named file; or the running instance of a class.
ResultCode dispatch_get_object_ex(const char16_t* name, const char16_t* class_text,
                                  Interface wanted, unsigned class_context, std::uint32_t reserved,
                                  Object** out);
ResultCode dispatch_get_object(const char16_t* name, const char16_t* class_text, Object** out);

// Reads a property or calls a method and converts the result to `result_type`.
ResultCode dispatch_get_value(const char* result_type, void* out, Object* object,
                              const char16_t* path, ...);
ResultCode dispatch_get_value_v(const char* result_type, void* out, Object* object,
                                const char16_t* path, std::va_list arguments);

// The general call: `flags` from platform::automation::invoke_flags; the
// result, when given, is converted to `wanted` unless that is empty.
ResultCode dispatch_invoke(unsigned flags, ValueType wanted, Variant* result, Object* object,
                           const char16_t* path, std::va_list arguments);

// An enumerator of the collection the path yields (or of `object` itself when
// the path is null); take its elements with dispatch_enum_next_object until
// that answers anything but kOk.
ResultCode dispatch_enum_begin(Object** out, Object* object, const char16_t* path, ...);
ResultCode dispatch_enum_begin_v(Object** out, Object* object, const char16_t* path,
                                 std::va_list arguments);
ResultCode dispatch_enum_next_object(Object* enumerator, Object** out);

}  // namespace qv::com
