// How the end of a run on trial counts, from the wait status of real processes
// ended in each way: an orderly end is no failure, a crash or an error is, and
// SIGKILL says nothing of the program.
#include "update/trial.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

extern char** environ;

namespace qv::update {
namespace {

// The wait status of a shell that runs `script`.
int status_of(const std::string& script) {
    const char* arguments[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(
        ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(arguments), environ),
        0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
}

TEST(TrialEnd, TheProgramIsJudgedNotTheWayTheSessionEnds) {
    const struct {
        const char* script;
        EndKind kind;
    } cases[] = {
        {"exit 0", EndKind::orderly},
        {"exit 1", EndKind::failure},
        {"exit 3", EndKind::failure},
        // How a user's exit and a log-out end a program.
        {"kill -TERM $$", EndKind::orderly},
        {"kill -INT $$", EndKind::orderly},
        {"kill -HUP $$", EndKind::orderly},
        {"kill -PIPE $$", EndKind::orderly},
        // A session ended hard, or the machine out of memory.
        {"kill -KILL $$", EndKind::killed},
        // Crashes.
        {"kill -SEGV $$", EndKind::failure},
        {"kill -ABRT $$", EndKind::failure},
        {"kill -BUS $$", EndKind::failure},
        {"kill -ILL $$", EndKind::failure},
        {"kill -FPE $$", EndKind::failure},
        {"kill -SYS $$", EndKind::failure},
        {"kill -TRAP $$", EndKind::failure},
        {"kill -USR1 $$", EndKind::failure},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judge_end(status_of(c.script)), c.kind) << c.script;
    }
}

}  // namespace
}  // namespace qv::update
