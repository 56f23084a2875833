/*
 * Hands a file or link to the desktop's preferred program by starting xdg-open on it, without
 * waiting for it to finish. The result is true only when the program could be started.
 */
#include "platform/desktop_open.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

extern char** environ;

namespace qv::platform {

bool open_with_preferred_program(const std::string& target) {
    // A target starting with '-' is refused, because xdg-open would read it as an option.
    if (target.empty() || target.front() == '-') {
        return false;
    }
    // PENDING: started through the shared process starter once it is in.
    std::vector<char*> arguments = {const_cast<char*>("xdg-open"),
                                    const_cast<char*>(target.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child keeps only standard input, output and error.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = -1;
    const int error =
        ::posix_spawnp(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0;
}

}  // namespace qv::platform
