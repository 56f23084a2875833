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
        calls_.push_back(std::move(call));
        // Parked threads not yet woken take the calls waiting, one each.
        if (parked_ >= calls_.size()) {
            work_.notify_one();
        } else {
            const auto slot = threads_.emplace(threads_.end());
            try {
                // The thread cannot take its slot out before it is filled: it
                // needs the lock held here.
                *slot = std::thread([this, slot] { serve(slot); });
            } catch (...) {
                threads_.erase(slot);
                calls_.pop_back();
                throw;
            }
        }
        ended.swap(finished_);
        being_joined_ += ended.size();
    }
    if (!ended.empty()) {
        // Each of these has nothing left to do but return.
        for (std::thread& thread : ended) {
            thread.join();
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        being_joined_ -= ended.size();
        ended_.notify_all();
    }
    return true;
}

void CallThreads::serve(std::list<std::thread>::iterator self) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!calls_.empty()) {
            std::function<void()> call = std::move(calls_.front());
            calls_.pop_front();
            lock.unlock();
            call();
            // What the call holds goes before the thread parks or ends.
            call = nullptr;
            lock.lock();
            continue;
        }
        if (closed_ || parked_ >= parked_limit_) {
            break;
        }
        ++parked_;
        work_.wait(lock, [this] { return !calls_.empty() || closed_; });
        --parked_;
    }
    finished_.push_back(std::move(*self));
    threads_.erase(self);
    ended_.notify_all();
}

void CallThreads::close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

void CallThreads::join() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    work_.notify_all();
    for (;;) {
        std::vector<std::thread> ended;
        ended.swap(finished_);
        if (!ended.empty()) {
            being_joined_ += ended.size();
            lock.unlock();
            for (std::thread& thread : ended) {
                thread.join();
            }
            lock.lock();
            being_joined_ -= ended.size();
            continue;
        }
        // Threads that still run, and those a run() joins: it may return
        // before they have ended, this may not.
        if (threads_.empty() && being_joined_ == 0) {
            return;
        }
        ended_.wait(lock);
    }
}

}  // namespace tevrin::host
