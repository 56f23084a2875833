#pragma once
// What the old process tells the stage-two process on its command line, after
// "--update-stage-one-json": a compact JSON object
//   {"callingExecutable":"/path/of/the/old/executable","callingProcessId":1234}
// The path travels as its UTF-8 bytes on both sides. At start-up a third
// member, "startupDeadline", says by when the user must have an agent again
// whatever the hand-over does, in milliseconds of CLOCK_MONOTONIC (one clock
// for every process of the machine); a stage two of an older version ignores it.

#include "json/json_value.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace qv::update {

struct StageOneArgument {
    std::string calling_executable;
    int calling_process_id = 0;
    // On Linux steady_clock reads CLOCK_MONOTONIC.
    std::optional<std::chrono::steady_clock::time_point> startup_deadline;
};

// The object with "callingExecutable" and "callingProcessId", in that order,
// and "startupDeadline" after them when there is one.
json::JsonValue WriteStageOneArgument(const StageOneArgument& argument);

// Reads both members by name: a missing one throws qv::ParseException "failed
// to find: <key>", one of another type "invalid type of: <key>", a process id
// outside the range of int "integer out of range: callingProcessId".
// "startupDeadline" may be missing or null; of another type than an integer it
// throws "invalid type of: startupDeadline".
StageOneArgument ToStageOneArgument(const json::JsonMembers& members);

}  // namespace qv::update
