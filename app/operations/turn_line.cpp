#include "operations/turn_line.hpp"

#include <algorithm>
#include <utility>

namespace tevrin {

TurnLine::Ticket::Ticket(Ticket&& other) noexcept
    : line_(std::exchange(other.line_, nullptr)), key_(other.key_), place_(other.place_) {}

TurnLine::Ticket& TurnLine::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        leave();
        line_ = std::exchange(other.line_, nullptr);
        key_ = other.key_;
        place_ = other.place_;
    }
    return *this;
}

bool TurnLine::Ticket::wait(const std::stop_token& stop) {
    if (line_ == nullptr) {
        return false;
    }
    std::unique_lock<std::mutex> lock(line_->mutex_);
    const bool given = place_->given.wait(lock, stop, [this] { return place_->holds_turn; });
    if (given && !stop.stop_requested()) {
        return true;
    }
    line_->remove(key_, place_);
    line_ = nullptr;
    return false;
}

void TurnLine::Ticket::leave() {
    if (line_ == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> lock(line_->mutex_);
    line_->remove(key_, place_);
    line_ = nullptr;
}

TurnLine::Ticket TurnLine::take(const std::string& key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = keys_.try_emplace(key).first;
    auto& places = entry->second.places;
    const auto place = places.emplace(places.end(), ++clock_);
    if (!turn_held_) {
        give_turn();
    }
    return Ticket(*this, entry, place);
}

void TurnLine::remove(Keys::iterator key, std::list<Place>::iterator place) {
    const bool held = place->holds_turn;
    key->second.places.erase(place);
    if (key->second.places.empty()) {
        // A later place under the key arrives after this moment anyway.
        keys_.erase(key);
    } else if (held) {
        key->second.last_turn_end = ++clock_;
    }
    if (held) {
        turn_held_ = false;
        give_turn();
    }
}

void TurnLine::give_turn() {
    // No place holds the turn here, so the first place of each key is the one
    // of its calls that has waited longest. A key has waited since the later
    // of that place's arrival and the end of its own last turn; the clock
    // never gives two moments the same value, so there is no tie.
    Place* next = nullptr;
    std::uint64_t earliest = 0;
    for (auto& entry : keys_) {
        Place& first = entry.second.places.front();
        const std::uint64_t since = std::max(first.arrival, entry.second.last_turn_end);
        if (next == nullptr || since < earliest) {
            next = &first;
            earliest = since;
        }
    }
    if (next != nullptr) {
        next->holds_turn = true;
        turn_held_ = true;
        next->given.notify_one();
    }
}

}  // namespace tevrin
