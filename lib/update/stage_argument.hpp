#pragma once
// What the old process tells the stage-two process on its command line, after
// "--update-stage-one-json": a compact JSON object
//   {"callingExecutable":"/path/of/the/old/executable","callingProcessId":1234}
// The path travels as its UTF-8 bytes on both sides.

#include "json/json_value.hpp"

#include <string>

namespace qv::update {

struct StageOneArgument {
    std::string calling_executable;
    int calling_process_id = 0;
};

// The object with "callingExecutable" and "callingProcessId", in that order.
json::JsonValue WriteStageOneArgument(const StageOneArgument& argument);

// Reads both members by name: a missing one throws qv::ParseException "failed
// to find: <key>", one of another type "invalid type of: <key>", a process id
// outside the range of int "integer out of range: callingProcessId".
StageOneArgument ToStageOneArgument(const json::JsonMembers& members);

}  // namespace qv::update
