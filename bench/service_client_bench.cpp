// Exchanges with the authentication-service simulator on loopback: how many per
// second, and how much CPU time the agent's side spends on each, for a first
// exchange (handshake, fingerprint and data) and for a later one over an open
// channel. Every exchange uses a new client, and so a new TLS connection, as
// each operation of the agent does.
//
//   service_client_bench [exchanges per kind, default 100]

#include "client_api/api_client.hpp"
#include "client_api/service_test_context.hpp"
#include "simulator/auth_service.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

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

template <class Setup>
void measure(const char* name, int count, qv::test::ServiceTestContext& context,
             const qv::web::Uri& server, Setup before_each) {
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        before_each();
        exchange(context, server);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_start;
    std::printf("%-8s %5d exchanges  %8.1f /s  %7.2f ms each  agent CPU %6.2f ms each\n", name,
                count, count / wall, 1000 * wall / count, 1000 * cpu / count);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100;
    if (count <= 0 || count > 100000) {
        std::fprintf(stderr, "usage: %s [exchanges per kind, 1 to 100000]\n", argv[0]);
        return 2;
    }
    qv::test::AuthServiceSimulator simulator;
    qv::test::ServiceTestContext context;
    const qv::web::Uri server(simulator.base_uri());

    exchange(context, server);  // warms up both sides
    measure("first", count, context, server, [&] { context.forget_authenticators(); });
    measure("later", count, context, server, [] {});
    return 0;
}
