// Measures the local servers with wrk, plain and TLS, beside nginx running one
// worker with keep-alive off and serving a reply of the same size: for 1, 4, 16
// and 64 concurrent clients, several runs of each server in turn, and prints
// the median rate with its spread (lowest and highest run), the server's CPU
// time per request, and the ratio of the medians.
//
//   local_server_bench [seconds per run, default 3] [runs, default 3]

#include "http_bench.hpp"
#include "web/server/running_server.hpp"
#include "web/server/web_reply.hpp"
#include "web/server/web_server.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace bench;
using qv::web::test::RunningServer;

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

// The children of process `pid`, from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::istringstream list(qv::test::read_file((task.path() / "children").string()));
        for (pid_t child = 0; list >> child;) {
            children.push_back(child);
        }
    }
    return children;
}

// nginx's worker: the one grandchild of this process while no wrk runs (nginx's
// master is this process's only child then).
pid_t nginx_worker() {
    for (const pid_t child : children_of(::getpid())) {
        for (const pid_t grandchild : children_of(child)) {
            return grandchild;
        }
    }
    throw std::runtime_error("no nginx worker");
}

// CPU seconds a process has used so far, from /proc/<pid>/stat.
double process_cpu_seconds(pid_t pid) {
    std::istringstream stat(qv::test::read_file("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    std::getline(stat, field, ')');  // the name may hold blanks; field 3 follows it
    double ticks = 0;
    for (int index = 3; index <= 15 && stat >> field; ++index) {
        if (index == 14 || index == 15) {  // utime, stime
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Several runs of one server in one configuration: the rates, and the
// server's CPU time per request in each.
struct Runs {
    std::vector<double> rates;
    std::vector<double> cpu_us;
    std::string errors;

    void add(const std::string& target, int connections, int seconds, pid_t server) {
        const double before = process_cpu_seconds(server);
        const WrkResult run = run_wrk(target, seconds, connections);
        const double used = process_cpu_seconds(server) - before;
        rates.push_back(run.requests_per_second);
        cpu_us.push_back(run.requests > 0 ? 1e6 * used / run.requests : 0);
        errors += run.errors;
    }

    static double median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }

    std::string text() const {
        char line[96];
        std::snprintf(line, sizeof line, "%7.0f (%6.0f-%6.0f) %5.1f", median(rates),
                      *std::min_element(rates.begin(), rates.end()),
                      *std::max_element(rates.begin(), rates.end()), median(cpu_us));
        return line;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (seconds <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: %s [seconds per run] [runs]\n", argv[0]);
        return 2;
    }
    try {
        FixedReplyHandler handler;
        const RunningServer tls(handler, true, {qv::test::free_port()});
        const RunningServer plain(handler, false, {qv::test::free_port()});
        Nginx nginx;
        // While wrk runs, this process does nothing but serve: its CPU time is
        // the serving thread's.
        const pid_t local_process = ::getpid();
        const pid_t worker = nginx_worker();

        std::printf(
            "wrk, %d s per run, %d runs of each server in turn, body of %zu bytes, every "
            "request on a new connection\n"
            "requests/s: median (lowest-highest), then the server's CPU time per request "
            "in microseconds (median)\n\n",
            seconds, runs, kBody.size());
        std::printf("%-6s %7s  %-29s %-29s %s\n", "", "clients", "local", "nginx", "local/nginx");
        bool all_met = true;
        for (const bool use_tls : {false, true}) {
            for (const int connections : {1, 4, 16, 64}) {
                Runs local;
                Runs reference;
                for (int run = 0; run < runs; ++run) {
                    local.add(url(use_tls, use_tls ? tls.port() : plain.port()), connections,
                              seconds, local_process);
                    reference.add(url(use_tls, use_tls ? nginx.tls_port() : nginx.plain_port()),
                                  connections, seconds, worker);
                }
                const double ratio = Runs::median(local.rates) / Runs::median(reference.rates);
                all_met = all_met && ratio >= 0.9;
                std::printf("%-6s %7d  %-29s %-29s %5.2f  %s\n", use_tls ? "TLS" : "plain",
                            connections, local.text().c_str(), reference.text().c_str(), ratio,
                            local.errors.c_str());
                std::fflush(stdout);
            }
        }
        std::printf("\nlocal/nginx at least 0.90 everywhere: %s\n", all_met ? "yes" : "no");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
