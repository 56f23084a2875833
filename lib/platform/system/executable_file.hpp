#pragma once
// The file of the running program, and whether some process runs a given file.

#include <filesystem>

namespace qv::platform {

// The absolute path of the file this process was started from, with links
// resolved. Throws std::system_error when the system does not tell.
std::filesystem::path current_executable_path();

// A path that opens the very file this process runs, even after it was
// renamed, replaced or removed, when current_executable_path() no longer leads
// to it.
std::filesystem::path running_executable_file();

// Whether a process runs the file at `path` right now: the system refuses to
// open a running program for writing (ETXTBSY). A file that is missing, that is
// not a regular file, or that may not be opened for writing for another reason
// counts as not running. Opening for appending writes nothing.
bool executable_in_use(const std::filesystem::path& path);

}  // namespace qv::platform
