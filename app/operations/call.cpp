/*
 * Ties a call's own stop source to two outside tokens and hands out its places in the turn line:
 * first the one taken on arrival, then new ones under the same key.
 */
#include "operations/call.hpp"

#include <utility>

namespace tevrin {

// stop_ is declared before both callbacks, so it exists when they register. A token that is
// already stopped runs its callback here at once, so the call starts out stopped. key_ is read
// after arrival_ is moved in, and it is empty when no place was taken on arrival.
Call::Call(const std::stop_token& page_gone, const std::stop_token& program_ending,
           TurnLine::Ticket arrival)
    : program_ending_(program_ending),
      on_page_gone_(page_gone, RequestStop{&stop_}),
      on_program_ending_(program_ending, RequestStop{&stop_}),
      arrival_(std::move(arrival)),
      key_(arrival_.holds_place() ? arrival_.key() : std::string()) {}

const char* Call::stop_reason() const {
    // When both causes hold, the program ending is reported, because it is checked first.
    return program_ending_.stop_requested() ? "the program is ending" : "its page has gone";
}

TurnLine::Ticket Call::next_place(TurnLine& line) {
    if (arrival_.holds_place()) {
        // The arrival place is moved out rather than copied, so the operation that receives it
        // holds it from then on.
        return std::move(arrival_);
    }
    return line.take(key_);
}

}  // namespace tevrin
