#include "host/call_threads.hpp"

#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tevrin::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Calls that block until the test opens the gate, noting which thread ran each.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool wait_for_waiters(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return waiting_ >= count; });
    }
    void open() {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// Every call starts at once, however many others still wait; a burst leaves
// no more than the parked threads behind. The next call goes to the thread
// parked last, so calls one after the other all run on the same thread, which
// parks again holding nothing of the call it ran.
TEST(CallThreads, EveryCallStartsAtOnceAndABurstLeavesOnlyTheParkedThreads) {
    // Counts the threads that have ended, as each one's thread-local objects go.
    struct CountsItsEnd {
        std::atomic<int>* ended = nullptr;
        ~CountsItsEnd() { ++*ended; }
    };
    std::atomic<int> ended{0};
    CallThreads calls(2);
    Gate gate;
    std::mutex mutex;
    std::set<std::thread::id> burst_threads;
    constexpr int kBurst = 40;
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_TRUE(calls.run([&] {
            thread_local CountsItsEnd end;
            end.ended = &ended;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                burst_threads.insert(std::this_thread::get_id());
            }
            gate.wait();
        }));
    }
    ASSERT_TRUE(gate.wait_for_waiters(kBurst)) << "a call did not start while others waited";
    EXPECT_EQ(burst_threads.size(), static_cast<std::size_t>(kBurst));
    gate.open();
    // Two of them park, and no other is left that might park after them.
    const auto both_parked = [&] { return calls.parked() == 2; };
    ASSERT_TRUE(qv::test::eventually([&] { return both_parked() && ended == kBurst - 2; }, 5s));

    std::set<std::thread::id> later_threads;
    for (int i = 0; i < 20; ++i) {
        auto held = std::make_shared<int>(i);
        const std::weak_ptr<int> watched = held;
        std::promise<std::thread::id> ran;
        ASSERT_TRUE(calls.run(
            [&ran, held = std::move(held)] { ran.set_value(std::this_thread::get_id()); }));
        const auto id = ran.get_future().get();
        later_threads.insert(id);
        EXPECT_EQ(burst_threads.count(id), 1u) << "a new thread while threads were parked";
        ASSERT_TRUE(qv::test::eventually(both_parked, 5s));
        EXPECT_TRUE(watched.expired()) << "a parked thread keeps what its last call held";
    }
    EXPECT_EQ(later_threads.size(), 1u) << "calls went to a thread other than the one parked last";
    calls.join();
    EXPECT_FALSE(calls.run([] {})) << "a call ran after join";
}

// The thread of an ended call may still be ending (its thread-local objects
// go last) while another run() joins it: join() still waits for it.
TEST(CallThreads, JoinReturnsOnlyOnceEveryThreadHasEnded) {
    struct Lingering {
        std::atomic<bool>* ending;
        std::atomic<bool>* ended;
        ~Lingering() {
            ending->store(true);
            std::this_thread::sleep_for(300ms);
            ended->store(true);
        }
    };
    std::atomic<bool> ending{false};
    std::atomic<bool> ended{false};
    CallThreads calls(0);  // every thread ends with its call
    ASSERT_TRUE(calls.run([&] {
        thread_local Lingering lingering{nullptr, nullptr};
        lingering.ending = &ending;
        lingering.ended = &ended;
    }));
    const auto limit = Clock::now() + 5s;
    while (!ending && Clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(ending);
    // Another server's call: its run() takes the ending thread over to join it.
    std::promise<void> second_ran;
    std::thread other([&] { calls.run([&] { second_ran.set_value(); }); });
    second_ran.get_future().wait();
    calls.join();
    EXPECT_TRUE(ended) << "join() returned while a thread it started still ran";
    other.join();
}

}  // namespace
}  // namespace tevrin::host
