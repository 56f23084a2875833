#include "client_api/json_object_reader.hpp"

#include "client_api/v5/task_state.hpp"
#include "json/json_value.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qv::client_api {
namespace {

using v5::TaskState;

TEST(JsonObjectReaderWriting, StartsANewObjectAndAppendsEvenARepeatedName) {
    json::JsonValue value("replaced");
    JsonObjectReader object(value, JsonObjectReader::new_object);
    EXPECT_EQ(value, json::JsonValue(json::JsonMembers{}));

    object.put("a", std::string("1"));
    object.put("a", TaskState::kConfirmed);
    EXPECT_EQ(json::write_json_value(value), R"({"a":"1","a":"CONFIRMED"})");
}

TEST(JsonObjectReaderReading, RefusesAValueThatIsNoObject) {
    for (json::JsonValue value : {json::JsonValue(), json::JsonValue(json::JsonElements{}),
                                  json::JsonValue("{}"), json::JsonValue(1)}) {
        EXPECT_THROW(JsonObjectReader{value}, std::runtime_error) << json::write_json_value(value);
    }
}

}  // namespace
}  // namespace qv::client_api
