// Exchanges with the authentication-service simulator on loopback: how many per
// second, and how much CPU time the agent's side spends on each, for a first
// exchange (handshake, fingerprint and data) and for a later one over an open
// channel. Every exchange uses a new client, and so a new TLS connection, as
// each operation of the agent does. Each kind is measured in several rounds;
// the median and the lowest and highest round are printed.
//
//   service_client_bench [exchanges per round, default 100] [rounds, default 3]

#include "client_api/api_client.hpp"
#include "client_api/service_test_context.hpp"
#include "simulator/auth_service.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void exchange(qv::test::ServiceTestContext& context, const qv::web::Uri& server) {
    static const std::string body = R"({"customerId":"bench","sessionId":"bench"})";
    qv::client_api::ApiClient client(context, context.database(), server);
    boost::exception_ptr error;
    client.send("authenticate", body, error);
    if (error || client.status() != 0) {
        throw std::runtime_error("an exchange failed");
    }
}

struct Round {
    double per_second;
    double cpu_ms;
};

template <class Setup>
Round measure(int count, qv::test::ServiceTestContext& context, const qv::web::Uri& server,
              Setup before_each) {
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        before_each();
        exchange(context, server);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {count / wall, 1000 * (cpu_seconds() - cpu_start) / count};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void print(const char* kind, const std::vector<Round>& rounds) {
    std::vector<double> rates;
    std::vector<double> cpu;
    for (const Round& round : rounds) {
        rates.push_back(round.per_second);
        cpu.push_back(round.cpu_ms);
    }
    std::printf("%-6s %8.1f /s  agent CPU %5.2f ms each (rounds %.2f-%.2f)\n", kind, median(rates),
                median(cpu), *std::min_element(cpu.begin(), cpu.end()),
                *std::max_element(cpu.begin(), cpu.end()));
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (count <= 0 || count > 100000 || rounds <= 0 || rounds > 100) {
        std::fprintf(stderr, "usage: %s [exchanges per round, 1 to 100000] [rounds, 1 to 100]\n",
                     argv[0]);
        return 2;
    }
    qv::test::AuthServiceSimulator simulator;
    qv::test::ServiceTestContext context;
    const qv::web::Uri server(simulator.base_uri());

    exchange(context, server);  // warms up both sides
    std::vector<Round> first;
    std::vector<Round> later;
    for (int round = 0; round < rounds; ++round) {
        first.push_back(measure(count, context, server, [&] { context.forget_authenticators(); }));
        later.push_back(measure(count, context, server, [] {}));
    }
    std::printf("%d rounds of %d exchanges of each kind\n", rounds, count);
    print("first", first);
    print("later", later);
    return 0;
}
