#pragma once
// Waiting, within a time limit, for what another thread or process brings about.

#include <chrono>
#include <thread>

namespace qv::test {

// Asks `condition` every `interval` until it holds (true) or `limit` has passed
// (false); it is asked once more after the last pause.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace qv::test
