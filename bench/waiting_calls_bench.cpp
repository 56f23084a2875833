// The local API while calls wait, and its memory after a flood of large bodies,
// on the edition's host service in this process:
// - the latency of /api/2/status.json, plain and TLS, first with nothing
//   running, then while associate calls wait for a service that accepts and
//   never speaks and a task waits for a user who never answers;
// - the process's resident memory before the flood, at its peak and while N
//   connections each send all but the last byte of a 1 MiB request body and
//   hold, and each second for 5 s after they closed.
//
//   waiting_calls_bench [connections, default 300] [status calls per run, default 50]

#include "host/running_host.hpp"
#include "simulator/auth_service.hpp"
#include "web/peers/scripted_server.hpp"
#include "web/server/loopback_client.hpp"
#include "web/server/tls_peer.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double resident_megabytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

// The most the process has had resident since the last reset_peak_resident().
double peak_resident_megabytes() {
    std::ifstream status("/proc/self/status");
    std::string field;
    while (status >> field) {
        if (field == "VmHWM:") {
            double kilobytes = 0;
            status >> kilobytes;
            return kilobytes / 1024.0;
        }
    }
    throw std::runtime_error("no VmHWM in /proc/self/status");
}

// Starts the peak over from what is resident now.
void reset_peak_resident() {
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5";
    clear_refs.flush();
    if (!clear_refs) {
        throw std::runtime_error("cannot reset the peak through /proc/self/clear_refs");
    }
}

struct Latency {
    double median_ms;
    double worst_ms;
};

Latency status_latency(tevrin::test::RunningHost& running, bool tls, int calls) {
    const std::string request = "GET /api/2/status.json HTTP/1.0\r\n\r\n";
    std::vector<double> took;
    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        const std::string answer =
            tls ? qv::web::test::TlsPeer(running.host().tls_port()).exchange(request)
                : running.send(request).raw;
        took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (answer.find(R"({"statusCode":200})") == std::string::npos) {
            throw std::runtime_error("status did not answer 200");
        }
    }
    std::sort(took.begin(), took.end());
    return {took[took.size() / 2], took.back()};
}

void print_latency(const char* when, tevrin::test::RunningHost& running, int calls) {
    const Latency plain = status_latency(running, false, calls);
    const Latency tls = status_latency(running, true, calls);
    std::printf("%-44s plain %6.2f ms (worst %6.2f)   TLS %6.2f ms (worst %6.2f)\n", when,
                plain.median_ms, plain.worst_ms, tls.median_ms, tls.worst_ms);
}

void latency_while_calls_wait(int calls) {
    const tevrin::test::HostEnvironment environment;
    qv::test::AuthServiceSimulator simulator;
    tevrin::test::RunningHost running(std::chrono::minutes(10));
    std::vector<boost::shared_ptr<qv::inquiry_waiter>> questions;
    std::mutex questions_mutex;
    const boost::signals2::scoped_connection asking =
        running.host().instance().inquiry_signal().connect(
            [&](boost::shared_ptr<qv::inquiry_waiter> waiter, std::stop_token) {
                const std::lock_guard<std::mutex> lock(questions_mutex);
                questions.push_back(std::move(waiter));
            });

    std::printf("status latency, median of %d calls:\n", calls);
    print_latency("  nothing running", running, calls);

    std::vector<std::future<std::string>> waiting;
    const auto call = [&](const std::string& target) {
        waiting.push_back(std::async(std::launch::async,
                                     [&running, target] { return running.get(target).body(); }));
    };
    simulator.plan(
        R"([{}, {"data": {"task": {"id": "t", "title": "Pay", "message": "m", "user": "u", )"
        R"("site": "s", "timestamp": "1700000000000"}}}])");
    call("/api/2/task.json?taskId=t&api=" + simulator.base_uri());
    while (true) {
        {
            const std::lock_guard<std::mutex> lock(questions_mutex);
            if (!questions.empty()) {
                break;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        const qv::web::test::ScriptedServer silent(
            [](qv::web::test::ScriptedPeer& peer) { peer.stay_silent(); });
        for (int i = 0; i < 4; ++i) {
            call("/api/2/associate.json?customerId=c&sessionId=s&api=https://" + silent.address() +
                 "/clientapi/5");
        }
        silent.wait_for_connections(1);
        print_latency("  while a task and 4 associate calls wait", running, calls);
    }
    running.host().stop();
    for (auto& answer : waiting) {
        answer.get();
    }
}

// Connects, sends the head of a body of `length` bytes and `sent` of them.
std::unique_ptr<qv::web::test::LoopbackClient> holder(unsigned short port, std::size_t length,
                                                      const std::string& sent) {
    auto client = std::make_unique<qv::web::test::LoopbackClient>(port);
    client->send("POST /api/2/status.json HTTP/1.0\r\nContent-Length: " + std::to_string(length) +
                 "\r\n\r\n");
    client->send(sent);
    return client;
}

void memory_after_flood(int connections) {
    const tevrin::test::HostEnvironment environment;
    tevrin::test::RunningHost running;
    constexpr std::size_t kBody = 1024 * 1024;
    const std::string all_but_last(kBody - 1, 'b');
    // One small round first, so that what every request costs once is in the base.
    holder(running.host().plain_port(), 1, "x")->read_to_end();
    std::this_thread::sleep_for(1s);
    const double base = resident_megabytes();
    reset_peak_resident();

    std::vector<std::unique_ptr<qv::web::test::LoopbackClient>> holders;
    for (int i = 0; i < connections; ++i) {
        holders.push_back(holder(running.host().plain_port(), kBody, all_but_last));
    }
    std::this_thread::sleep_for(500ms);  // the last bytes reach the server
    const double during = resident_megabytes();
    const double peak = peak_resident_megabytes();
    for (auto& client : holders) {
        client->send("b");
    }
    for (auto& client : holders) {
        client->read_to_end();
    }
    holders.clear();

    std::printf(
        "\nresident memory, %d connections each sending 1 MiB - 1 body bytes and holding:\n",
        connections);
    std::printf(
        "  before %7.1f MB\n  peak   %7.1f MB (%+.1f MB over the base)\n  during %7.1f MB\n", base,
        peak, peak - base, during);
    std::printf("  goal: peak within 64 MB of the base: %s\n",
                peak - base <= 64.0 ? "met" : "missed");
    const auto closed = Clock::now();
    for (int second = 1; second <= 5; ++second) {
        std::this_thread::sleep_until(closed + std::chrono::seconds(second));
        const double after = resident_megabytes();
        std::printf("  %d s after they closed %7.1f MB (%+.1f MB over the base)\n", second, after,
                    after - base);
    }
    const double last = resident_megabytes() - base;
    std::printf("  goal: within 30 MB of the base 5 s after: %s\n",
                last <= 30.0 ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? std::atoi(argv[1]) : 300;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 50;
    if (connections <= 0 || calls <= 0) {
        std::fprintf(stderr, "usage: %s [connections] [status calls per run]\n", argv[0]);
        return 2;
    }
    try {
        latency_while_calls_wait(calls);
        memory_after_flood(connections);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
