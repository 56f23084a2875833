// The program's entry. Whatever fails before the run sequence can be logged is
// told on the standard error stream, with a non-zero exit code.

#include "core/command_line.hpp"
#include "core/exception.hpp"
#include "main/entry.hpp"

#include <cstdio>

int main() {
    try {
        return tevrin::RunEntry(qv::CommandLineArguments());
    } catch (...) {
        std::fprintf(stderr, "moskeldemo: cannot start: %s\n",
                     qv::describe_current_exception().c_str());
        return 1;
    }
}
