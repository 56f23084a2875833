#pragma once
// The user's answer to a task, as the service expects it back.

#include "json/json_value.hpp"

namespace qv::client_api::v5 {

// Fixed underlying type: the operations hand the state over as a plain int, and
// a number outside the two states must reach the converter to be refused there.
enum class TaskState : int {
    kConfirmed = 0,
    kCanceled = 1,
};

}  // namespace qv::client_api::v5

namespace qv::json {

template <class T>
struct JsonConverter;

template <>
struct JsonConverter<client_api::v5::TaskState> {
    // "CONFIRMED" or "CANCELED"; any other number throws
    // qv::json::JsonConversionError "Invalid TaskState <number>".
    static JsonValue to_json(client_api::v5::TaskState state);
};

}  // namespace qv::json
