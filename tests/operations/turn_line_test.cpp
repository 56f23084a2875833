#include "operations/turn_line.hpp"

#include "operations/call.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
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

// Whether the turn comes to `ticket` within `limit`; the ticket gives its place
// up when it does not.
bool turn_within(TurnLine::Ticket& ticket, std::chrono::milliseconds limit) {
    std::stop_source give_up;
    const std::jthread timer([&give_up, limit](const std::stop_token& done) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock<std::mutex> lock(mutex);
        never.wait_for(lock, done, limit, [] { return false; });
        give_up.request_stop();
    });
    return ticket.wait(give_up.get_token());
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

    // Takes the next place under `key` now and waits for its turn on a thread
    // of its own, holding it for `hold`. The future says whether the turn came.
    std::future<bool> add(const std::string& key, std::chrono::milliseconds hold = 0ms) {
        const int number = static_cast<int>(threads_.size());
        auto ticket = std::make_shared<TurnLine::Ticket>(line_.take(key));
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

TEST(TurnLine, TurnsOfOneKeyComeInTheOrderThePlacesWereTakenEachAsTheOneBeforeEnds) {
    TurnLine line;
    TurnLine::Ticket first = line.take("a");
    ASSERT_TRUE(first.wait({}));
    std::vector<std::future<bool>> turns;
    {
        Waiters waiters(line);
        for (int i = 0; i < 12; ++i) {
            turns.push_back(waiters.add("a", 20ms));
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

// While a place under `holder` holds the turn, places are taken under the keys
// of `arrivals` (one letter each, numbered from 0 in that order); then the
// turn is let go. The next goes to the key that has waited longest since its
// last turn, within a key to the earliest place: the keys take turns, and a
// key that just had one goes behind every key already waiting.
TEST(TurnLine, TurnsGoRoundBetweenTheKeysWithPlaces) {
    struct Case {
        const char* name;
        std::string holder;
        std::string arrivals;
        std::vector<int> order;
    };
    const Case cases[] = {
        {"one key", "z", "aaa", {0, 1, 2}},
        {"a late key goes second, not last", "z", "aaaab", {0, 4, 1, 2, 3}},
        {"three keys by turns", "z", "aaabbc", {0, 3, 5, 1, 4, 2}},
        {"interleaved arrivals", "z", "abab", {0, 1, 2, 3}},
        {"the key that held the turn goes behind", "a", "aab", {2, 0, 1}},
        {"the empty key is a key like any other", "z", "aa_", {0, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TurnLine line;
        TurnLine::Ticket first = line.take(c.holder);
        ASSERT_TRUE(first.wait({}));
        Waiters waiters(line);
        std::vector<std::future<bool>> turns;
        for (const char key : c.arrivals) {
            turns.push_back(waiters.add(key == '_' ? std::string() : std::string(1, key)));
        }
        first.leave();
        for (auto& turn : turns) {
            ASSERT_EQ(turn.wait_for(5s), std::future_status::ready);
            EXPECT_TRUE(turn.get());
        }
        EXPECT_EQ(waiters.order(), c.order);
    }
}

// A waiter whose call stops leaves its place at once; the others keep their
// order, and one that left before its turn holds up nobody. A stop requested
// by the time the turn comes wins over the turn, which goes on to the next
// place as if the stopped one had never been there.
TEST(TurnLine, AStoppedWaiterLeavesAtOnceAndTheTurnGoesOn) {
    {
        TurnLine line;
        TurnLine::Ticket first = line.take("z");
        ASSERT_TRUE(first.wait({}));
        Waiters waiters(line);
        std::vector<std::future<bool>> turns;
        for (const char* key : {"a", "b", "a", "c"}) {
            turns.push_back(waiters.add(key));
        }
        TurnLine::Ticket left = line.take("d");  // a call that ends before it needs its turn
        turns.push_back(waiters.add("b"));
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
        EXPECT_EQ(waiters.order(), (std::vector<int>{0, 3, 4, 2}));
    }
    {
        TurnLine line;
        std::stop_source stop;
        stop.request_stop();
        TurnLine::Ticket ticket = line.take("a");  // given the turn as it is taken
        TurnLine::Ticket same_key = line.take("a");
        TurnLine::Ticket other_key = line.take("b");
        EXPECT_FALSE(ticket.wait(stop.get_token()));
        EXPECT_FALSE(ticket.holds_place());
        EXPECT_TRUE(turn_within(other_key, 1s)) << "the stopped place still holds the turn";
        other_key.leave();
        EXPECT_FALSE(same_key.wait(stop.get_token())) << "stopped as its turn came";
        TurnLine::Ticket next = line.take("c");
        EXPECT_TRUE(turn_within(next, 1s)) << "the place stopped at its turn still holds it";
        EXPECT_FALSE(TurnLine::Ticket().wait({}));
    }
}

// A ticket handed on (to a call, from a call to its operation) keeps its place
// and key; the one it replaces leaves its own place, handing its turn on. The
// later operations of a call take their places under the key it came with.
TEST(TurnLine, AHandedOnTicketKeepsItsPlaceAndKey) {
    TurnLine line;
    TurnLine::Ticket holding = line.take("a");
    TurnLine::Ticket waiting = line.take("b");
    TurnLine::Ticket moved(std::move(waiting));
    EXPECT_FALSE(waiting.holds_place());  // NOLINT(bugprone-use-after-move)
    ASSERT_TRUE(moved.holds_place());
    EXPECT_EQ(moved.key(), "b");
    TurnLine::Ticket later = line.take("c");
    holding = std::move(later);
    EXPECT_EQ(holding.key(), "c");
    EXPECT_TRUE(turn_within(moved, 1s)) << "the place replaced by the assignment kept the turn";
    moved = TurnLine::Ticket();
    EXPECT_TRUE(turn_within(holding, 1s));
    holding.leave();

    Call call(std::stop_token(), std::stop_token(), line.take("d"));
    TurnLine::Ticket first = call.next_place(line);
    EXPECT_TRUE(turn_within(first, 1s));
    first.leave();
    for (int operation = 2; operation <= 3; ++operation) {
        TurnLine::Ticket next = call.next_place(line);
        ASSERT_TRUE(next.holds_place()) << operation;
        EXPECT_EQ(next.key(), "d") << operation;
    }
}

// Two hundred calls under a few keys, waiting behind one that holds the turn
// for a second, cost next to no processor time: nobody looks whether the turn
// has come.
TEST(TurnLine, WaitersSpendNoProcessorTime) {
    TurnLine line;
    TurnLine::Ticket first = line.take("a");
    ASSERT_TRUE(first.wait({}));
    Waiters waiters(line);
    for (int i = 0; i < 200; ++i) {
        waiters.add(std::string(1, static_cast<char>('a' + i % 7)));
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
