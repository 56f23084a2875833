#pragma once
// Starting another program that lives on by itself: no shell, no wait, and
// nothing of the caller's but its environment, working folder and the three
// standard streams.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qv::platform {

// Starts `program` with `arguments` as its argv[1..] (argv[0] is the program as
// given), each passed as it is: spaces, quotes and shell characters mean
// nothing here. A program without a "/" is looked up in PATH.
//
// The new process gets a session of its own (a terminal's hang-up or Ctrl-C
// that ends the caller does not reach it), default signal handling with no
// signal blocked, and no descriptor of the caller above 2: listening sockets
// and open files, close-on-exec or not, stay with the caller. It is not waited
// for; a thread of the caller collects its exit so that it leaves no zombie.
//
// Returns its process id. Throws std::system_error when it cannot be started
// (a missing program, one that may not be run, a file that is no program).
pid_t start_detached_process(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments);

// What a detached start may give the new process beyond the above.
struct DetachedStartExtras {
    // Given to the new process as its descriptor 3 when not negative; the
    // caller keeps its own.
    int descriptor = -1;
    // "NAME=value" entries put into the new process's environment, in place of
    // the caller's value of the same name.
    std::vector<std::string> environment;
    // False: the caller collects the exit itself (waitpid), and may signal the
    // process until then, since its id cannot have gone to another process.
    bool reap = true;
};

pid_t start_detached_process(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments,
                             const DetachedStartExtras& extras);

// Collects the exit of a child started with `reap` false, on a thread of its
// own, once it ends.
void reap_when_done(pid_t child);

}  // namespace qv::platform
