#include "operations/turn_line.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tevrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The processor time this process has used so far, user and system.
std::chrono::microseconds cpu_time() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto of = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

// Waiters on threads of their own, each with its ticket and its stop, noting
// the order in which their turns come.
class Waiters {
public:
    explicit Waiters(TurnLine& line) : line_(line) {}
    ~Waiters() {
        for (auto& stop : stops_) {
            stop.request_stop();
        }
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    // Takes the next place now and waits for its turn on a thread of its own,
    // holding it for `hold`. The future says whether the turn came.
    std::future<bool> add(std::chrono::milliseconds hold = 0ms) {
        const int number = static_cast<int>(threads_.size());
        auto ticket = std::make_shared<TurnLine::Ticket>(line_.take());
        stops_.emplace_back();
        auto outcome = std::make_shared<std::promise<bool>>();
        auto result = outcome->get_future();
        threads_.emplace_back(
            [this, number, ticket, hold, outcome, stop = stops_.back().get_token()] {
                const bool turn = ticket->wait(stop);
                if (turn) {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    order_.push_back(number);
                }
                outcome->set_value(turn);
                std::this_thread::sleep_for(hold);
            });
        return result;
    }
    void stop(std::size_t number) { stops_.at(number).request_stop(); }
    std::vector<int> order() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return order_;
    }

private:
    TurnLine& line_;
    std::vector<std::stop_source> stops_;
    std::vector<std::thread> threads_;
    mutable std::mutex mutex_;
    std::vector<int> order_;
};

TEST(TurnLine, TurnsComeInTheOrderThePlacesWereTakenEachAsTheOneBeforeEnds) {
    TurnLine line;
    TurnLine::Ticket first = line.take();
    ASSERT_TRUE(first.wait({}));
    std::vector<std::future<bool>> turns;
    {
        Waiters waiters(line);
        for (int i = 0; i < 12; ++i) {
            turns.push_back(waiters.add(20ms));
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(waiters.order().empty()) << "a turn came while the first still held it";
        const auto released = Clock::now();
        first.leave();
        ASSERT_EQ(turns.front().wait_for(1s), std::future_status::ready);
        EXPECT_LT(Clock::now() - released, 100ms) << "the turn was not handed over at once";
        for (auto& turn : turns) {
            ASSERT_EQ(turn.wait_for(5s), std::future_status::ready);
            EXPECT_TRUE(turn.get());
        }
        EXPECT_EQ(waiters.order(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    }
}

// A waiter whose call stops leaves its place at once; those behind it keep
// their order, and one that left before its turn holds up nobody.
TEST(TurnLine, AStoppedWaiterLeavesAtOnceAndTheRestKeepTheirOrder) {
    TurnLine line;
    TurnLine::Ticket first = line.take();
    ASSERT_TRUE(first.wait({}));
    Waiters waiters(line);
    std::vector<std::future<bool>> turns;
    for (int i = 0; i < 4; ++i) {
        turns.push_back(waiters.add());
    }
    TurnLine::Ticket left = line.take();  // a call that ends before it needs its turn
    turns.push_back(waiters.add());
    std::this_thread::sleep_for(50ms);

    const auto stopped = Clock::now();
    waiters.stop(1);
    ASSERT_EQ(turns[1].wait_for(1s), std::future_status::ready);
    EXPECT_LT(Clock::now() - stopped, 100ms);
    EXPECT_FALSE(turns[1].get());
    left.leave();
    first.leave();
    for (const std::size_t i : {0u, 2u, 3u, 4u}) {
        ASSERT_EQ(turns[i].wait_for(5s), std::future_status::ready) << i;
        EXPECT_TRUE(turns[i].get()) << i;
    }
    EXPECT_EQ(waiters.order(), (std::vector<int>{0, 2, 3, 4}));
}

// At exit the waiter whose turn comes as everything stops must not begin its
// exchange; a ticket without a place has no turn.
TEST(TurnLine, AStopRequestedBeforeTheTurnComesWinsOverTheTurn) {
    TurnLine line;
    std::stop_source stop;
    stop.request_stop();
    TurnLine::Ticket ticket = line.take();
    EXPECT_FALSE(ticket.wait(stop.get_token()));
    EXPECT_FALSE(ticket.holds_place());
    TurnLine::Ticket next = line.take();
    EXPECT_TRUE(next.wait({})) << "the stopped place still blocks the line";
    EXPECT_FALSE(TurnLine::Ticket().wait({}));
}

// Two hundred calls waiting behind one that holds the turn for a second cost
// next to no processor time: nobody looks whether the turn has come.
TEST(TurnLine, WaitersSpendNoProcessorTime) {
    TurnLine line;
    TurnLine::Ticket first = line.take();
    ASSERT_TRUE(first.wait({}));
    Waiters waiters(line);
    for (int i = 0; i < 200; ++i) {
        waiters.add();
    }
    std::this_thread::sleep_for(200ms);  // every thread is waiting by now
    const auto before = cpu_time();
    std::this_thread::sleep_for(1s);
    const auto spent = cpu_time() - before;
    EXPECT_LT(spent, 20ms) << "while 200 calls waited for 1 s";
    first.leave();
}

}  // namespace
}  // namespace tevrin
