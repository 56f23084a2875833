#pragma once
// What a server test reads back from the log. The server's I/O thread writes
// it, so a test counts the matching lines first and then waits for more.

#include "support/captured_log.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace qv::web::test {

// Lines logged so far that contain `text`.
inline std::size_t logged(const std::string& text) {
    std::size_t found = 0;
    for (const std::string& line : qv::test::CapturedLog::instance().lines()) {
        found += line.find(text) != std::string::npos ? 1U : 0U;
    }
    return found;
}

// Waits until more than `seen` logged lines contain `text`; false after 30 s.
inline bool wait_for_log(const std::string& text, std::size_t seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (logged(text) <= seen) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace qv::web::test
