// The round trip of "associate" as a web page sees it: a request to the local
// API, the operation's exchange with the authentication-service simulator over
// TLS inside the secure channel, and the reply. Prints the first call (which
// also opens the channel) and the median and 99th percentile of the later ones.
//
//   associate_bench [calls, default 200]

#include "host/running_host.hpp"
#include "simulator/auth_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
    if (calls < 2) {
        std::fprintf(stderr, "usage: %s [calls, at least 2]\n", argv[0]);
        return 2;
    }
    try {
        const tevrin::test::HostEnvironment environment;
        const qv::test::AuthServiceSimulator simulator;
        tevrin::test::RunningHost running;

        // A handshake, then one data reply per call.
        std::string plan = "[{}";
        for (int i = 0; i < calls; ++i) {
            plan += R"(, {"data": {}})";
        }
        simulator.plan(plan + "]");
        const std::string target =
            "/api/2/associate.json?customerId=c&sessionId=s&api=" + simulator.base_uri();

        std::vector<double> latencies;
        for (int i = 0; i < calls; ++i) {
            const auto start = Clock::now();
            const std::string body = running.get(target).body();
            latencies.push_back(milliseconds_since(start));
            if (body != R"({"statusCode":200})") {
                throw std::runtime_error("associate answered " + body);
            }
        }
        const double first = latencies.front();
        latencies.erase(latencies.begin());
        std::printf("associate through the local API to the simulator, %d calls\n", calls);
        std::printf("first call (handshake and fingerprint): %.2f ms\n", first);
        std::printf("later calls: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                    percentile(latencies, 0.5), percentile(latencies, 0.99),
                    *std::max_element(latencies.begin(), latencies.end()));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
