#pragma once
// The threads that run the local API's calls that can wait, so that a
// server's I/O thread never waits for them, and a call that waits for the user
// holds up no other call: one that only needs the service, or a second
// question that is to be refused at once. Every call starts on a thread at
// once: a parked one when there is one, else a new one. A thread whose call
// has ended parks for the next call while few others are parked, and ends
// otherwise, so a burst of calls leaves only a few threads behind. The
// servers' bounds on the answers that may wait bound the number of threads.

#include <boost/core/noncopyable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tevrin::host {

class CallThreads : private boost::noncopyable {
public:
    // At most `parked` threads wait for calls between bursts.
    explicit CallThreads(std::size_t parked = 4) : parked_limit_(parked) {}
    // Joins every thread.
    ~CallThreads();

    // Runs `call` on a thread, at once; false, and `call` not run, after
    // close() or join(). The failure to start a thread is thrown
    // (std::system_error), `call` not run. `call` must not throw.
    bool run(std::function<void()> call);

    // Refuses new calls from now on.
    void close();
    // Refuses new calls, waits for every call taken to end, and returns once
    // every thread started here has ended.
    void join();

private:
    // A thread's life: calls while there are any, then parked or ended.
    void serve(std::list<std::thread>::iterator self);

    const std::size_t parked_limit_;
    std::mutex mutex_;
    // Parked threads wait here for a call or the end.
    std::condition_variable work_;
    // join() waits here for threads to end and for their joins elsewhere.
    std::condition_variable ended_;
    bool closed_ = false;
    std::deque<std::function<void()>> calls_;
    std::size_t parked_ = 0;
    // Threads that run or park.
    std::list<std::thread> threads_;
    // Threads that have ended or are ending, to be joined by the next run()
    // or join(), and how many a run() is joining outside the lock.
    std::vector<std::thread> finished_;
    std::size_t being_joined_ = 0;
};

}  // namespace tevrin::host
