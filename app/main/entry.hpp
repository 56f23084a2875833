#pragma once
// What the program does from its first line: the edition's settings, the log
// file, the single-instance name, handing a "tevrin:" URI to the running
// instance, and the run sequence.

#include "core/command_line.hpp"

#include <string>

namespace tevrin {

// "TevrinRunningMutex_" followed by the product's GUID in upper case.
std::string running_mutex_name();

// The exit code. Exceptions raised before the run sequence (the data folder
// or the log file cannot be had) leave to the caller; those of the run
// sequence are logged as "Unhandled exception: ..." and end it with 0.
int RunEntry(const qv::CommandLineArguments& arguments);

}  // namespace tevrin
