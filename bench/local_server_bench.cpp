// Measures the local servers with wrk, plain and TLS, beside nginx running one
// worker with keep-alive off and serving a reply of the same size, and prints
// requests per second, latency percentiles and the ratio of the two rates.
//
//   local_server_bench [seconds per run, default 5]

#include "http_bench.hpp"
#include "web/server/web_reply.hpp"
#include "web/server/web_server.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

using namespace bench;

class FixedReplyHandler : public qv::web::HttpRequestHandler {
public:
    bool handle_request(const qv::web::HttpRequest& request, qv::web::WebReply& reply) override {
        reply.set_uri(request.uri());
        reply.set_content(body_);
        return true;
    }

private:
    const qv::web::SharedBuffer body_{kBody};
};

// A server that answers for the length of a scope. Its I/O thread must have
// ended before the server goes, on the way out of a failed run as well.
class RunningServer {
public:
    RunningServer(qv::web::HttpRequestHandler& handler, bool use_tls)
        : server_(handler, use_tls, {qv::test::free_port()}) {
        server_.initialize();
        server_.start_threads();
    }
    ~RunningServer() {
        server_.stop();
        server_.join();
    }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    unsigned short port() const { return server_.port(); }

private:
    qv::web::WebServer server_;
};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: %s [seconds per run]\n", argv[0]);
        return 2;
    }
    try {
        FixedReplyHandler handler;
        const RunningServer tls(handler, true);
        const RunningServer plain(handler, false);
        Nginx nginx;

        print_header(seconds);
        const WrkResult local_plain = run_wrk(url(false, plain.port()), seconds);
        print_row("local plain", local_plain);
        const WrkResult nginx_plain = run_wrk(url(false, nginx.plain_port()), seconds);
        print_row("nginx plain", nginx_plain);
        const WrkResult local_tls = run_wrk(url(true, tls.port()), seconds);
        print_row("local TLS", local_tls);
        const WrkResult nginx_tls = run_wrk(url(true, nginx.tls_port()), seconds);
        print_row("nginx TLS", nginx_tls);

        const double plain_ratio =
            local_plain.requests_per_second / nginx_plain.requests_per_second;
        const double tls_ratio = local_tls.requests_per_second / nginx_tls.requests_per_second;
        std::printf("\nratio local/nginx: plain %.2f (goal 0.80: %s), TLS %.2f\n", plain_ratio,
                    plain_ratio >= 0.8 ? "met" : "missed", tls_ratio);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
