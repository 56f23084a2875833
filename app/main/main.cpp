// The program's entry. RunEntry tells of a failure itself; anything that
// escapes it still reaches the standard error stream, with a non-zero exit code.

#include "core/command_line.hpp"
#include "core/exception.hpp"
#include "main/entry.hpp"

#include <signal.h>

#include <cstdio>

int main() {
    // A reader that went away (the terminal's pipe, a client's socket) is an
    // error of that one write, not the end of the program.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return tevrin::RunEntry(qv::CommandLineArguments());
    } catch (...) {
        std::fprintf(stderr, "moskeldemo: cannot start: %s\n",
                     qv::describe_current_exception_in_one_line().c_str());
        return 1;
    }
}
