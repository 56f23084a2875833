#include "platform/system/termination_signals.hpp"

#include "platform/system/process.hpp"
#include "support/peer_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using qv::platform::TerminationSignals;

// Runs `body` in a child process and returns how the child ended.
template <class Body>
int in_child(Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        ::_exit(0);
    }
    return qv::test::detail::ended_status(child, "the test's child process");
}

TEST(TerminationSignals, FirstSignalCallsTheHandlerOnItsOwnThread) {
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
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

// Ctrl-C in a terminal reaches every process of its group while a script's
// clean-up sends SIGTERM; a log-out sends SIGTERM, then SIGHUP: one request to
// end, whatever the order. The child ends by itself with the number of handler
// calls as its exit code.
TEST(TerminationSignals, SignalsTogetherAreOneRequest) {
    const std::vector<std::vector<int>> cases = {{SIGINT, SIGTERM}, {SIGTERM, SIGINT},
                                                 {SIGINT, SIGINT},  {SIGTERM, SIGTERM, SIGINT},
                                                 {SIGTERM, SIGHUP}, {SIGHUP, SIGINT}};
    for (const auto& sent : cases) {
        const int status = in_child([&] {
            TerminationSignals signals;
            std::atomic<int> calls{0};
            signals.set_handler([&](int) { ++calls; });
            for (int number : sent) {
                ::kill(::getpid(), number);
            }
            ::usleep(500'000);
            ::_exit(calls.load());
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
            << testing::PrintToString(sent) << ": status " << status;
    }
}

// A signal well after the first is the person asking again: a program whose
// orderly exit hangs still ends.
TEST(TerminationSignals, ASignalAfterThePauseEndsTheProcess) {
    for (int second : {SIGINT, SIGTERM, SIGHUP}) {
        const int status = in_child([second] {
            TerminationSignals signals;
            signals.set_handler([](int) {});
            ::kill(::getpid(), SIGTERM);
            std::this_thread::sleep_for(TerminationSignals::kRepeatPause + 200ms);
            ::kill(::getpid(), second);
            ::sleep(10);
            ::_exit(3);
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == second) << status;
    }
}

// The program has made its orderly exit and the watcher is gone, but the
// process has not ended yet (the C library's exit, the sanitizers' checks): a
// signal of the same request still does not cut it off, one well after the
// first still ends it. The child's exit code says it was not ended.
TEST(TerminationSignals, AfterTheWatchASignalWithinThePauseIsLetGo) {
    const struct {
        int second;
        std::chrono::milliseconds after;
        bool ends_the_process;
    } cases[] = {
        {SIGHUP, 0ms, false},
        {SIGINT, 300ms, false},
        {SIGHUP, TerminationSignals::kRepeatPause + 200ms, true},
    };
    for (const auto& c : cases) {
        const int status = in_child([&c] {
            {
                TerminationSignals signals;
                std::promise<void> called;
                signals.set_handler([&](int) { called.set_value(); });
                ::kill(::getpid(), SIGTERM);
                if (called.get_future().wait_for(5s) != std::future_status::ready) {
                    ::_exit(10);
                }
            }
            std::this_thread::sleep_for(c.after);
            ::kill(::getpid(), c.second);
            std::this_thread::sleep_for(300ms);
            ::_exit(3);
        });
        if (c.ends_the_process) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.second) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        }
    }
}

// A signal that comes before there is anything to stop (the program is still
// starting) is kept, not acted on by the default action, and every handler set
// later learns of it at once, on the thread that sets it.
TEST(TerminationSignals, ASignalBeforeAHandlerReachesEachHandlerSetLater) {
    const int status = in_child([] {
        TerminationSignals signals;
        ::kill(::getpid(), SIGTERM);
        for (int i = 0; i < 100 && !signals.requested(); ++i) {
            ::usleep(10'000);
        }
        if (!signals.requested()) {
            ::_exit(10);
        }
        int received = 0;
        unsigned long on = 0;
        signals.set_handler([&](int number) {
            received += number;
            on = qv::platform::current_thread_id();
        });
        if (received != SIGTERM || on != qv::platform::current_thread_id()) {
            ::_exit(11);
        }
        signals.set_handler([&](int number) { received += number; });
        ::_exit(received == 2 * SIGTERM ? 0 : 12);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    TerminationSignals quiet;
    EXPECT_FALSE(quiet.requested());
}

// A handler reaches objects that go after it is taken back: taking it back
// waits for a call in progress.
TEST(TerminationSignals, TakingTheHandlerBackWaitsForItsCall) {
    TerminationSignals signals;
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    {
        const qv::platform::TerminationHandler handler(signals, [&](int) {
            entered.set_value();
            std::this_thread::sleep_for(300ms);
            finished = true;
        });
        ::kill(::getpid(), SIGINT);
        ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    }
    EXPECT_TRUE(finished);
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
    const int status = qv::test::detail::ended_status(child, "/bin/sh");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
