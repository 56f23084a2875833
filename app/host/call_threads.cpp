#include "host/call_threads.hpp"

#include <utility>

namespace tevrin::host {

CallThreads::~CallThreads() {
    join();
}

bool CallThreads::run(std::function<void()> call) {
    std::vector<std::thread> ended;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return false;
        }
        ended.swap(finished_);
        const auto slot = running_.emplace(running_.end());
        try {
            // The thread cannot take its slot out before it is filled: it needs
            // the lock held here.
            *slot = std::thread([this, slot, call = std::move(call)] {
                call();
                const std::lock_guard<std::mutex> done(mutex_);
                finished_.push_back(std::move(*slot));
                running_.erase(slot);
                ended_.notify_all();
            });
        } catch (...) {
            running_.erase(slot);
            finished_.swap(ended);
            throw;
        }
    }
    // Each of these has nothing left to do but return.
    for (std::thread& thread : ended) {
        thread.join();
    }
    return true;
}

void CallThreads::close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

void CallThreads::join() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    for (;;) {
        std::vector<std::thread> ended;
        ended.swap(finished_);
        if (ended.empty()) {
            if (running_.empty()) {
                return;
            }
            ended_.wait(lock);
            continue;
        }
        lock.unlock();
        for (std::thread& thread : ended) {
            thread.join();
        }
        lock.lock();
    }
}

}  // namespace tevrin::host
