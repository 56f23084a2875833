#include "platform/system/termination_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace qv::platform {
namespace {

// Ctrl-C; a kill, or a log-out's first word; a closed terminal, or a log-out's
// second word.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Written by the destructor to end the watcher; no signal has number 0.
constexpr unsigned char kStop = 0;

// The handlers can reach only globals, and may only make async-signal-safe calls.
int g_write_end = -1;
struct sigaction g_previous[std::size(kSignals)];
// When the first signal came, on the monotonic clock, in nanoseconds.
std::atomic<std::int64_t> g_first_at{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

std::int64_t monotonic_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void on_signal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(g_write_end, &byte, 1);
    errno = saved;
}

// Ends the process the way `number` does by default.
[[noreturn]] void end_by_default(int number) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(number, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
    ::_exit(128 + number);  // for a signal whose default does not end the process
}

// Once the watcher has gone after a request, the process is on its way out:
// a signal within the pause still belongs to that request, a later one ends
// the process as before.
void on_late_signal(int number) {
    const int saved = errno;
    const auto pause =
        std::chrono::duration_cast<std::chrono::nanoseconds>(TerminationSignals::kRepeatPause);
    if (monotonic_now() - g_first_at.load() > pause.count()) {
        end_by_default(number);
    }
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals() {
    if (g_write_end >= 0) {
        throw std::logic_error("termination signals are already watched");
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "pipe2 for the termination signals");
    }
    read_end_ = ends[0];
    g_write_end = ends[1];

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // System calls that other threads are in resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], &action, &g_previous[i]);
    }
    watcher_ = std::thread([this] { watch(); });
}

TerminationSignals::~TerminationSignals() {
    struct sigaction late {};
    late.sa_handler = on_late_signal;
    sigemptyset(&late.sa_mask);
    late.sa_flags = SA_RESTART;
    const bool ending = requested();
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], ending ? &late : &g_previous[i], nullptr);
    }
    [[maybe_unused]] const ssize_t written = ::write(g_write_end, &kStop, 1);
    watcher_.join();
    ::close(g_write_end);
    ::close(read_end_);
    g_write_end = -1;
}

void TerminationSignals::set_handler(std::function<void(int)> handler) {
    std::lock_guard<std::mutex> calling(calling_);
    std::optional<int> came;
    {
        std::lock_guard<std::mutex> guard(lock_);
        handler_ = std::move(handler);
        if (!handler_) {
            return;
        }
        came = first_;
    }
    if (came) {
        handler_(*came);
    }
}

bool TerminationSignals::requested() const {
    std::lock_guard<std::mutex> guard(lock_);
    return first_.has_value();
}

void TerminationSignals::watch() {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t got = ::read(read_end_, &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != 1 || byte == kStop) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> calling(calling_);
        std::function<void(int)> handler;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (first_) {
                if (now - first_at_ > kRepeatPause) {
                    end_by_default(byte);
                }
                continue;
            }
            first_ = byte;
            first_at_ = now;
            g_first_at = monotonic_now();
            handler = handler_;
        }
        if (handler) {
            handler(byte);
        }
    }
}

}  // namespace qv::platform
