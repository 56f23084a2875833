#pragma once
// One call of the local API as the waits and exchanges it makes see it: when
// it is to stop (its page has gone, or the program ends) and the place in the
// line for the context's turn that it took when it arrived. Passed to every
// operation the call runs and to every wait for the user it makes.

#include "operations/turn_line.hpp"

#include <boost/core/noncopyable.hpp>

#include <stop_token>
#include <string>

namespace tevrin {

class Call : private boost::noncopyable {
public:
    // Stops once `page_gone` or `program_ending` is requested. `arrival` is
    // the place for its first operation (none: that one takes a place when it
    // runs); the call's later places are taken under its key.
    Call(const std::stop_token& page_gone, const std::stop_token& program_ending,
         TurnLine::Ticket arrival = {});

    std::stop_token stop_token() const { return stop_.get_token(); }
    bool stopped() const { return stop_.stop_requested(); }
    // Why it stopped, for a log line: "the program is ending" or "its page has
    // gone".
    const char* stop_reason() const;

    // The place for the call's next operation in `line`: the one taken on
    // arrival the first time, a new one under the same key after that, so
    // that a call's later operations keep their site's share of the turns.
    TurnLine::Ticket next_place(TurnLine& line);
    // Gives the place taken on arrival up, before a wait for something other
    // than the turn (the user) that would hold up every call behind it.
    void leave_line() { arrival_.leave(); }

private:
    struct RequestStop {
        std::stop_source* stop;
        void operator()() const { stop->request_stop(); }
    };

    std::stop_source stop_;
    std::stop_token program_ending_;
    std::stop_callback<RequestStop> on_page_gone_;
    std::stop_callback<RequestStop> on_program_ending_;
    TurnLine::Ticket arrival_;
    std::string key_;
};

}  // namespace tevrin
