#include "platform/system/termination_signals.hpp"

#include "platform/system/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

extern char** environ;

namespace {

using qv::platform::TerminationSignals;

// Runs `body` in a child process and returns how the child ended.
template <class Body>
int in_child(Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

TEST(TerminationSignals, FirstSignalCallsTheHandlerOnItsOwnThread) {
    for (int number : {SIGINT, SIGTERM}) {
        TerminationSignals signals;
        std::promise<std::pair<int, unsigned long>> called;
        signals.set_handler([&](int received) {
            called.set_value({received, qv::platform::current_thread_id()});
        });
        ::kill(::getpid(), number);
        auto result = called.get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const auto [received, thread] = result.get();
        EXPECT_EQ(received, number);
        EXPECT_NE(thread, qv::platform::current_thread_id());
    }
}

TEST(TerminationSignals, SecondSignalAndSignalWithoutHandlerEndTheProcess) {
    const int twice = in_child([] {
        TerminationSignals signals;
        signals.set_handler([](int) {});
        ::kill(::getpid(), SIGINT);
        ::kill(::getpid(), SIGINT);
        ::sleep(10);
        ::_exit(3);
    });
    EXPECT_TRUE(WIFSIGNALED(twice) && WTERMSIG(twice) == SIGINT) << twice;

    const int without_handler = in_child([] {
        TerminationSignals signals;
        ::kill(::getpid(), SIGTERM);
        ::sleep(10);
        ::_exit(3);
    });
    EXPECT_TRUE(WIFSIGNALED(without_handler) && WTERMSIG(without_handler) == SIGTERM)
        << without_handler;
}

// The signals are caught, not blocked, so a program started meanwhile can still
// be interrupted.
TEST(TerminationSignals, StartedProgramsKeepTheUsualDispositions) {
    TerminationSignals signals;
    signals.set_handler([](int) {});
    char shell[] = "/bin/sh";
    char option[] = "-c";
    char script[] = "kill -TERM $$; exit 0";
    char* arguments[] = {shell, option, script, nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, shell, nullptr, nullptr, arguments, environ), 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
