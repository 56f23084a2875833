/*
 * Implements JsonObjectReader over a reference to one JsonValue's member list. put() appends to
 * that list, and the getters search it linearly, leaving type checks to the JsonValue accessors.
 * write_request_body joins the writing side up: it starts an empty object, lets the request fill
 * it and serializes the result. The reader borrows the members, so the JsonValue it was built on
 * must outlive it.
 */
#include "client_api/json_object_reader.hpp"

#include "client_api/out_serializable.hpp"
#include "client_api/task.hpp"
#include "core/exception.hpp"
#include "core/log.hpp"

#include <algorithm>
#include <limits>

namespace qv::client_api {
namespace {

// Stands in for a missing member, so that it fails the accessors exactly as a null does.
const json::JsonValue kMissing;

}  // namespace

JsonObjectReader::JsonObjectReader(json::JsonValue& object) : members_(object.as_object()) {}

// The assignment runs inside the initializer, so members_ binds to the new empty object's members
// and not to what `value` held before.
JsonObjectReader::JsonObjectReader(json::JsonValue& value, NewObject)
    : members_((value = json::JsonValue(json::JsonMembers())).as_object()) {}

void JsonObjectReader::put(const std::string& name, const std::string& value) {
    members_.emplace_back(name, json::JsonValue(value));
}

void JsonObjectReader::put(const std::string& name, const json::JsonValue& value) {
    members_.emplace_back(name, value);
}

void JsonObjectReader::put(const std::string& name, v5::TaskState state) {
    members_.emplace_back(name, json::JsonConverter<v5::TaskState>::to_json(state));
}

// Const, yet it returns a mutable pointer, since members_ is a reference; get_task needs this to
// build a reader over the found member.
json::JsonValue* JsonObjectReader::find(const std::string& name) const {
    const auto found = std::find_if(members_.begin(), members_.end(),
                                    [&](const json::JsonPair& pair) { return pair.key == name; });
    return found == members_.end() ? nullptr : &found->value;
}

std::optional<std::string> JsonObjectReader::get_optional_string(const std::string& name) const {
    const json::JsonValue* value = find(name);
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    return value->as_string();
}

std::string JsonObjectReader::get_string(const std::string& name) const {
    const json::JsonValue* value = find(name);
    return (value ? *value : kMissing).as_string();
}

bool JsonObjectReader::get_bool(const std::string& name) const {
    const json::JsonValue* value = find(name);
    return (value ? *value : kMissing).as_bool();
}

std::optional<std::int32_t> JsonObjectReader::get_optional_int(const std::string& name) const {
    const json::JsonValue* value = find(name);
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    // Read as 64 bits first, so that a value such as 3000000000 reaches the range check below
    // instead of being truncated.
    const std::int64_t number = value->as_int64();
    if (number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
        QV_THROW(qv::ParseException, FormatString("integer out of range: %s", name));
    }
    return static_cast<std::int32_t>(number);
}

Task JsonObjectReader::get_task(const std::string& name) const {
    json::JsonValue* value = find(name);
    // A local default value, because the reading constructor takes a non-const reference, which
    // the const kMissing cannot bind to.
    json::JsonValue missing;
    // The reading constructor refuses anything but an object, a missing member included.
    return read_task(JsonObjectReader(value ? *value : missing));
}

std::string write_request_body(const OutSerializable& request) {
    json::JsonValue body;
    JsonObjectReader object(body, JsonObjectReader::new_object);
    // The request appends its members through `object`, which writes straight into `body`'s
    // members.
    request.write(object);
    return json::write_json_value(body);
}

}  // namespace qv::client_api
