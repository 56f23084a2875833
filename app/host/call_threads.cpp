#include "host/call_threads.hpp"

#include <algorithm>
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
        if (!parked_.empty()) {
            Parked* const parked = parked_.back();
            parked_.pop_back();
            parked->call = std::move(call);
            parked->woken.notify_one();
        } else {
            const auto slot = threads_.emplace(threads_.end());
            try {
                // The thread cannot take its slot out before it is filled: it
                // needs the lock held here.
                *slot = std::thread([this, slot, call = std::move(call)]() mutable {
                    serve(slot, std::move(call));
                });
            } catch (...) {
                threads_.erase(slot);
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

void CallThreads::serve(std::list<std::thread>::iterator self, std::function<void()> call) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    for (;;) {
        call();
        // What the call holds goes before the thread parks or ends.
        call = nullptr;
        lock.lock();
        if (closed_ || parked_.size() >= parked_limit_) {
            break;
        }
        Parked parked;
        parked_.push_back(&parked);
        parked.woken.wait(lock, [&] { return parked.call || closed_; });
        if (!parked.call) {
            // join() has begun while this thread was parked.
            parked_.erase(std::find(parked_.begin(), parked_.end(), &parked));
            break;
        }
        call = std::move(parked.call);
        lock.unlock();
    }
    finished_.push_back(std::move(*self));
    threads_.erase(self);
    ended_.notify_all();
}

std::size_t CallThreads::parked() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return parked_.size();
}

void CallThreads::close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

void CallThreads::join() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    for (Parked* parked : parked_) {
        parked->woken.notify_one();
    }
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
