#pragma once
// SIGINT and SIGTERM turned into a call on a thread of their own, so that the
// program can end through its ordinary exit path instead of being cut off.
//
// The signals are caught, not blocked: programs this process starts begin with
// the usual dispositions and mask.

#include <functional>
#include <mutex>
#include <thread>

namespace qv::platform {

class TerminationSignals {
public:
    // Only one may exist at a time.
    TerminationSignals();
    // Puts the earlier dispositions back and stops the watcher thread.
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Called with the signal number, on the watcher thread, for the first signal
    // that arrives once it is set. Before a handler is set, and for every signal
    // after the first, the process ends as it would without this object: a
    // second Ctrl-C ends a program whose orderly exit hangs.
    void set_handler(std::function<void(int)> handler);

private:
    void watch();

    int read_end_ = -1;
    std::mutex lock_;
    std::function<void(int)> handler_;
    bool handled_ = false;
    std::thread watcher_;
};

}  // namespace qv::platform
