#pragma once
// The line in which the operations of the local API's calls wait for their
// turn with the service, one at a time, whichever server the calls came by.
// Each place is taken under a key (the site of the page that called), and the
// turns go round between the keys: the next goes to the key whose calls have
// waited longest since its last turn, and within a key to the place taken
// first. A call so waits at most one turn per other key with calls waiting,
// however many calls those keys have queued ahead of it.
//
// The turn passes on the moment the place holding it is left, and only the
// waiter given it is woken: nobody polls, and a line of waiters costs no
// processor time. A waiter whose stop is requested leaves the line at once
// without taking its turn.

#include <boost/core/noncopyable.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

namespace tevrin {

class TurnLine : private boost::noncopyable {
    struct Place {
        explicit Place(std::uint64_t taken) : arrival(taken) {}

        std::condition_variable_any given;
        // When the place was taken, on the line's clock.
        std::uint64_t arrival;
        bool holds_turn = false;
    };
    struct Key {
        // In the order they were taken.
        std::list<Place> places;
        // When the key's last turn ended, on the line's clock.
        std::uint64_t last_turn_end = 0;
    };
    using Keys = std::map<std::string, Key, std::less<>>;

public:
    // A place in the line, left when the ticket goes: before its turn, or at
    // the end of it, which hands the turn on.
    class Ticket {
    public:
        // Holds no place.
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket() { leave(); }

        bool holds_place() const { return line_ != nullptr; }
        // The key the place was taken under; only while it holds one.
        const std::string& key() const { return key_->first; }

        // Waits until this place is given the turn: true, and the turn is held
        // until the ticket goes or leave(). False, and the place left, when
        // `stop` is requested first, also when it was requested as the turn
        // came: a call that is no longer wanted never begins its exchange.
        // False at once for a ticket without a place.
        bool wait(const std::stop_token& stop);

        void leave();

    private:
        friend class TurnLine;
        Ticket(TurnLine& line, Keys::iterator key, std::list<Place>::iterator place)
            : line_(&line), key_(key), place_(place) {}

        TurnLine* line_ = nullptr;
        Keys::iterator key_;
        std::list<Place>::iterator place_;
    };

    // A place behind those already taken under `key`. The line must outlive
    // its tickets.
    Ticket take(const std::string& key);

private:
    // Both called with the mutex held.
    void remove(Keys::iterator key, std::list<Place>::iterator place);
    void give_turn();

    std::mutex mutex_;
    // Only keys with places.
    Keys keys_;
    bool turn_held_ = false;
    // Orders arrivals and ends of turns; never the same value twice.
    std::uint64_t clock_ = 0;
};

}  // namespace tevrin
