#include "operations/turn_line.hpp"

#include <utility>

namespace tevrin {

TurnLine::Ticket::Ticket(Ticket&& other) noexcept
    : line_(std::exchange(other.line_, nullptr)), place_(other.place_) {}

TurnLine::Ticket& TurnLine::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        leave();
        line_ = std::exchange(other.line_, nullptr);
        place_ = other.place_;
    }
    return *this;
}

bool TurnLine::Ticket::wait(const std::stop_token& stop) {
    if (line_ == nullptr) {
        return false;
    }
    std::unique_lock<std::mutex> lock(line_->mutex_);
    const bool first =
        place_->first.wait(lock, stop, [this] { return place_ == line_->places_.begin(); });
    if (first && !stop.stop_requested()) {
        return true;
    }
    line_->remove(place_);
    line_ = nullptr;
    return false;
}

void TurnLine::Ticket::leave() {
    if (line_ == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> lock(line_->mutex_);
    line_->remove(place_);
    line_ = nullptr;
}

TurnLine::Ticket TurnLine::take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return Ticket(*this, places_.emplace(places_.end()));
}

void TurnLine::remove(std::list<Place>::iterator place) {
    const bool was_first = place == places_.begin();
    places_.erase(place);
    if (was_first && !places_.empty()) {
        places_.front().first.notify_one();
    }
}

}  // namespace tevrin
