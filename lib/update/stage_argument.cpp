/*
 * Converts a StageOneArgument to and from a JSON object. The writer emits the executable path and
 * the process id, plus the startup deadline as integer milliseconds since the steady clock's epoch
 * when one is set. The reader reverses this, refusing a process id that does not fit in int.
 */
#include "update/stage_argument.hpp"

#include "core/exception.hpp"

#include <cstdint>
#include <limits>

namespace qv::update {

namespace {
constexpr const char* kExecutableKey = "callingExecutable";
constexpr const char* kProcessIdKey = "callingProcessId";
constexpr const char* kStartupDeadlineKey = "startupDeadline";
}  // namespace

json::JsonValue WriteStageOneArgument(const StageOneArgument& argument) {
    json::JsonMembers members{
        {kExecutableKey, json::JsonValue(argument.calling_executable)},
        {kProcessIdKey, json::JsonValue(argument.calling_process_id)},
    };
    if (argument.startup_deadline) {
        // duration_cast truncates toward zero, so a deadline 1234.9 ms past the epoch is written
        // as 1234.
        const std::int64_t milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                              argument.startup_deadline->time_since_epoch())
                                              .count();
        members.emplace_back(kStartupDeadlineKey, json::JsonValue(milliseconds));
    }
    return json::JsonValue(members);
}

StageOneArgument ToStageOneArgument(const json::JsonMembers& members) {
    StageOneArgument argument;
    argument.calling_executable = json::get_string_value(members, kExecutableKey);
    const std::int64_t process_id =
        json::get_value(members, json::kInteger, kProcessIdKey).as_int64();
    // The id is read as 64 bits, and a value that does not fit in int throws instead of being
    // narrowed: 2147483648 throws.
    if (process_id < std::numeric_limits<int>::min() ||
        process_id > std::numeric_limits<int>::max()) {
        QV_THROW(qv::ParseException, std::string("integer out of range: ") + kProcessIdKey);
    }
    argument.calling_process_id = static_cast<int>(process_id);
    const json::JsonValue& deadline =
        json::get_optional_value(members, json::kInteger, kStartupDeadlineKey);
    // A missing or null member leaves startup_deadline empty.
    if (!deadline.is_null()) {
        argument.startup_deadline =
            std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline.as_int64()));
    }
    return argument;
}

}  // namespace qv::update
