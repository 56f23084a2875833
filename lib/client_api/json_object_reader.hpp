#pragma once
// Typed access to the members of one JSON object, in both directions: requests
// append their members through it, responses read theirs.
//
// Unless a member is optional, a missing member or one of another kind ends the
// reading with the value accessor's std::runtime_error ("value type is 6 not 3").
// Lookup is by exact key and the first member of a name counts.

#include "client_api/v5/task_state.hpp"
#include "json/json_value.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qv::client_api {

struct Task;

class JsonObjectReader {
public:
    // Selects the constructor that starts a new object.
    struct NewObject {};
    static constexpr NewObject new_object{};

    // Over an existing object; any other kind of value throws.
    explicit JsonObjectReader(json::JsonValue& object);
    // Replaces `value` with an empty object first.
    JsonObjectReader(json::JsonValue& value, NewObject);

    // Each appends one member at the end; an existing member of the name stays.
    void put(const std::string& name, const std::string& value);
    void put(const std::string& name, const json::JsonValue& value);
    void put(const std::string& name, v5::TaskState state);

    // Missing or null gives none.
    std::optional<std::string> get_optional_string(const std::string& name) const;
    std::string get_string(const std::string& name) const;
    bool get_bool(const std::string& name) const;
    // Missing or null gives none; an integer outside the 32-bit range throws
    // qv::ParseException "integer out of range: <name>" rather than wrapping.
    std::optional<std::int32_t> get_optional_int(const std::string& name) const;
    // The member must be an object.
    Task get_task(const std::string& name) const;

private:
    // The first member of that name, or null.
    json::JsonValue* find(const std::string& name) const;

    json::JsonMembers& members_;
};

class OutSerializable;

// The body of a request as it goes to the service: the request's members in a
// new object, written as compact JSON text.
std::string write_request_body(const OutSerializable& request);

}  // namespace qv::client_api
