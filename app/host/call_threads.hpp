#pragma once
// The local API's calls that can wait, each on a thread of its own, so that a
// server's I/O thread never waits for them, and a call that waits for the user
// holds up no other call: one that only needs the service, or a second
// question that is to be refused at once. Each call holds a connection of its
// server until it is answered, so the servers' connection caps bound their
// number.

#include <boost/core/noncopyable.hpp>

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tevrin::host {

class CallThreads : private boost::noncopyable {
public:
    // Joins the calls still running.
    ~CallThreads();

    // Runs `call` on a thread of its own; false, and `call` not run, once
    // join() has begun. The thread's failure to start is thrown
    // (std::system_error). `call` must not throw.
    bool run(std::function<void()> call);

    // Refuses new calls from now on.
    void close();
    // Refuses new calls and waits for every running one to end.
    void join();

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool closed_ = false;
    std::list<std::thread> running_;
    // Threads whose call has ended, to be joined by the next run() or join().
    std::vector<std::thread> finished_;
};

}  // namespace tevrin::host
