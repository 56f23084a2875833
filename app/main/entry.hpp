#pragma once
// What the program does from its first line: the edition's settings, the log
// file, the single-instance name, handing a "tevrin:" URI to the running
// instance, and the run sequence.

#include "core/command_line.hpp"

#include <string>

namespace tevrin {

// "TevrinRunningMutex_" followed by the product's GUID in upper case: the name
// of the lock file in the user's data folder that one running agent holds.
std::string running_mutex_name();

// The exit code: 0 for a run that ended in order, a second start that found
// the first, or a URI handed on. Whatever ends the start (the data folder,
// the lock, the log, the store, the environment) is told in one line on
// standard error as "moskeldemo: cannot start: <what failed and where>", in
// the log, and with a display in a notification; the exit code is then 1. A
// link whose call the running instance did not take up is told the same way,
// as "moskeldemo: the link was not carried out: <why>" (in no log), exit code 1.
int RunEntry(const qv::CommandLineArguments& arguments);

}  // namespace tevrin
