#pragma once
// The threads that run the local API's calls that can wait, so that a
// server's I/O thread never waits for them, and a call that waits for the user
// holds up no other call: one that only needs the service, or a second
// question that is to be refused at once. Every call starts on a thread at
// once: the thread parked last when there is one (its memory is the likeliest
// still in a cache), else a new one. A thread whose call has ended parks for
// the next call while few others are parked, and ends otherwise, so a burst of
// calls leaves only a few threads behind. The servers' bounds on the answers
// that may wait bound the number of threads.

#include <boost/core/noncopyable.hpp>

#include <condition_variable>
#include <cstddef>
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

    // How many threads wait parked for a call.
    std::size_t parked() const;

    // Refuses new calls from now on.
    void close();
    // Refuses new calls, waits for every call taken to end, and returns once
    // every thread started here has ended.
    void join();

private:
    // A parked thread, waiting for the call handed to it or the end.
    struct Parked {
        std::condition_variable woken;
        std::function<void()> call;
    };

    // A thread's life: `call`, then each call handed to it while parked, until
    // it is not to park any more.
    void serve(std::list<std::thread>::iterator self, std::function<void()> call);

    const std::size_t parked_limit_;
    mutable std::mutex mutex_;
    // join() waits here for threads to end and for their joins elsewhere.
    std::condition_variable ended_;
    bool closed_ = false;
    // The parked threads, the one parked last at the end.
    std::vector<Parked*> parked_;
    // Threads that run or park.
    std::list<std::thread> threads_;
    // Threads that have ended or are ending, to be joined by the next run()
    // or join(), and how many a run() is joining outside the lock.
    std::vector<std::thread> finished_;
    std::size_t being_joined_ = 0;
};

}  // namespace tevrin::host
