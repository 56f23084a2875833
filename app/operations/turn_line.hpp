#pragma once
// The line in which the operations of the local API's calls wait for their
// turn with the service: one at a time, in the order their places were taken,
// whichever server the calls came by. A place comes first the moment the one
// before it leaves, and only its own waiter is woken then: nobody polls, and a
// line of waiters costs no processor time. A waiter whose stop is requested
// leaves the line at once without taking its turn.

#include <boost/core/noncopyable.hpp>

#include <condition_variable>
#include <list>
#include <mutex>
#include <stop_token>

namespace tevrin {

class TurnLine : private boost::noncopyable {
    struct Place {
        std::condition_variable_any first;
    };

public:
    // A place in the line, left when the ticket goes: before its turn, or at
    // the end of it, which hands the turn to the next place.
    class Ticket {
    public:
        // Holds no place.
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket() { leave(); }

        bool holds_place() const { return line_ != nullptr; }

        // Waits until this place is the first: true, and the turn is held
        // until the ticket goes or leave(). False, and the place left, when
        // `stop` is requested first, also when it was requested as the turn
        // came: a call that is no longer wanted never begins its exchange.
        // False at once for a ticket without a place.
        bool wait(const std::stop_token& stop);

        void leave();

    private:
        friend class TurnLine;
        Ticket(TurnLine& line, std::list<Place>::iterator place) : line_(&line), place_(place) {}

        TurnLine* line_ = nullptr;
        std::list<Place>::iterator place_;
    };

    // A place at the end of the line. The line must outlive its tickets.
    Ticket take();

private:
    // Called with the mutex held.
    void remove(std::list<Place>::iterator place);

    std::mutex mutex_;
    std::list<Place> places_;
};

}  // namespace tevrin
