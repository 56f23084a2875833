#include "update/stage_argument.hpp"

#include "core/exception.hpp"

#include <limits>

namespace qv::update {

namespace {
constexpr const char* kExecutableKey = "callingExecutable";
constexpr const char* kProcessIdKey = "callingProcessId";
}  // namespace

json::JsonValue WriteStageOneArgument(const StageOneArgument& argument) {
    return json::JsonValue(json::JsonMembers{
        {kExecutableKey, json::JsonValue(argument.calling_executable)},
        {kProcessIdKey, json::JsonValue(argument.calling_process_id)},
    });
}

StageOneArgument ToStageOneArgument(const json::JsonMembers& members) {
    StageOneArgument argument;
    argument.calling_executable = json::get_string_value(members, kExecutableKey);
    const std::int64_t process_id =
        json::get_value(members, json::kInteger, kProcessIdKey).as_int64();
    if (process_id < std::numeric_limits<int>::min() ||
        process_id > std::numeric_limits<int>::max()) {
        QV_THROW(qv::ParseException, std::string("integer out of range: ") + kProcessIdKey);
    }
    argument.calling_process_id = static_cast<int>(process_id);
    return argument;
}

}  // namespace qv::update
