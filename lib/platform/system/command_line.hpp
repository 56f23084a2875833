#pragma once
// The arguments the process was started with, program path first, as UTF-8.

#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// Splits the kernel's argument block: every argument ends with a NUL; a last
// one without it (a block cut short) still counts. Ill-formed UTF-8 is dropped.
std::vector<std::string> split_argument_block(std::string_view block);

// This process's arguments; empty when they cannot be read.
std::vector<std::string> process_arguments();

}  // namespace qv::platform
