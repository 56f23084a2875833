#pragma once
// The two process services of the update stages: the running program's own
// file, and starting a program that lives on after its starter ends.

#include <filesystem>
#include <string>
#include <vector>

namespace qv::update {

// The file the running program was started from; for a new program on trial
// beside the installed one, the installed program it stands for. Throws qv::Exception
// "GetModuleFileName failed" (with the system's reason) when it is unknown.
std::filesystem::path current_application_path();

// Starts `executable` with `arguments` (UTF-8, each passed as one argument,
// nothing quoted or split) and returns without waiting. The new process gets
// none of this process's descriptors but the standard streams, so it holds
// none of its ports. Throws qv::InvokeProcessException naming the executable
// and the reason.
void start_application(const std::filesystem::path& executable,
                       const std::vector<std::string>& arguments);

}  // namespace qv::update
