#pragma once
// SIGINT, SIGTERM and SIGHUP turned into a call on a thread of their own, so
// that the program can end through its ordinary exit path instead of being cut
// off: Ctrl-C, a kill, a closed terminal and a log-out (which sends SIGTERM,
// then SIGHUP) all end it in order.
//
// The signals are caught, not blocked: programs this process starts begin with
// the usual dispositions and mask.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace qv::platform {

class TerminationSignals {
public:
    // One request to end, however many signals carry it: Ctrl-C in a terminal
    // reaches every process of its group, and a script's clean-up sends its own
    // SIGTERM at the same moment. Only a signal this long after the first is the
    // person asking again, and ends the process as it would without this object:
    // a second Ctrl-C ends a program whose orderly exit hangs.
    static constexpr std::chrono::milliseconds kRepeatPause{1000};

    // Catches the signals from here on. Only one may exist at a time.
    TerminationSignals();
    // Puts the earlier dispositions back and stops the watcher thread. After a
    // request the process is ending: a signal within the pause of the first is
    // still that request and is let go, a later one ends the process.
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Replaces the handler (none with an empty function), once a call of the
    // one it replaces has returned. The handler is called with the signal
    // number for the first signal: on the watcher thread when it comes while
    // the handler is set, else at once here, by set_handler, when it came
    // before. So every handler set learns of a request to end, whenever it
    // came; a signal that finds no handler waits for the next one.
    void set_handler(std::function<void(int)> handler);

    // A signal has come since construction.
    bool requested() const;

private:
    void watch();

    int read_end_ = -1;
    // Held across each call of a handler, so that set_handler returns only
    // when the handler it replaces is no longer running.
    std::mutex calling_;
    mutable std::mutex lock_;
    std::function<void(int)> handler_;
    std::optional<int> first_;
    std::chrono::steady_clock::time_point first_at_;
    std::thread watcher_;
};

// Sets a handler for as long as it lives, and takes it back (none is set then)
// before whatever the handler reaches goes.
class TerminationHandler {
public:
    TerminationHandler(TerminationSignals& signals, std::function<void(int)> handler)
        : signals_(signals) {
        signals_.set_handler(std::move(handler));
    }
    ~TerminationHandler() { signals_.set_handler(nullptr); }
    TerminationHandler(const TerminationHandler&) = delete;
    TerminationHandler& operator=(const TerminationHandler&) = delete;

private:
    TerminationSignals& signals_;
};

}  // namespace qv::platform
