// Measures the whole local API as web pages meet it: the edition's host service
// (its request handler, the "/api/1" and "/api/2" services, the busy and idle
// signals) answering /api/2/status.json, plain and TLS, beside nginx serving the
// same body in the same run; prints requests per second, latency percentiles
// and the ratio of the two rates.
//
//   local_api_bench [seconds per run, default 5]

#include "host/running_host.hpp"
#include "http_bench.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

int main(int argc, char** argv) {
    using namespace bench;
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: %s [seconds per run]\n", argv[0]);
        return 2;
    }
    try {
        const tevrin::test::HostEnvironment environment;
        tevrin::test::RunningHost running;
        Nginx nginx;

        print_header(seconds);
        const WrkResult local_plain = run_wrk(url(false, running.host().plain_port()), seconds);
        print_row("local API", local_plain);
        const WrkResult nginx_plain = run_wrk(url(false, nginx.plain_port()), seconds);
        print_row("nginx plain", nginx_plain);
        const WrkResult local_tls = run_wrk(url(true, running.host().tls_port()), seconds);
        print_row("local API TLS", local_tls);
        const WrkResult nginx_tls = run_wrk(url(true, nginx.tls_port()), seconds);
        print_row("nginx TLS", nginx_tls);

        const double plain_ratio =
            local_plain.requests_per_second / nginx_plain.requests_per_second;
        const double tls_ratio = local_tls.requests_per_second / nginx_tls.requests_per_second;
        std::printf("\nratio local API/nginx: plain %.2f (goal 0.90: %s), TLS %.2f\n", plain_ratio,
                    plain_ratio >= 0.9 ? "met" : "missed", tls_ratio);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
