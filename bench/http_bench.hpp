/*
 * run_wrk starts wrk through run_peer, reads its text output line by line into a WrkResult, and
 * throws instead of returning zeros when wrk exits nonzero or no rate is found. Nginx writes a
 * certificate chain, a key and a configuration into its scratch folder, then starts nginx on two
 * free loopback ports. It throws unless the TLS port is seen listening, so a benchmark can aim wrk
 * at either port straight away. url builds the target for either server, and print_header followed
 * by print_row lays out one table whose latency columns follow kPercentiles.
 */
#pragma once
// What the HTTP benchmarks share: wrk as the load, its figures read back, and
// nginx (one worker, keep-alive off, the same body and certificate chain) as the
// yardstick in the same run.

#include "support/file_contents.hpp"
#include "support/free_port.hpp"
#include "support/peer_process.hpp"
#include "support/scratch_directory.hpp"
#include "web/peers/peers.hpp"
#include "web/server/tls_identity.hpp"

#include <cstdio>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// What a local API method typically answers.
inline const std::string kBody = R"({"statusCode":200})";
inline const char* const kPath = "/api/2/status.json";
// These are the labels wrk starts each latency distribution line with under --latency; run_wrk
// matches them against a line's first word.
inline const char* const kPercentiles[] = {"50%", "75%", "90%", "99%"};

struct WrkResult {
    double requests_per_second = 0;
    // Taken with stod from the first word of the summary line that contains " requests in ".
    double requests = 0;                 // in the whole run
    std::vector<std::string> latencies;  // in the order of kPercentiles
    std::string errors;                  // wrk's error lines, if any
};

// wrk against `url` for `seconds` with `connections` clients, on two threads
// (one for a single client).
inline WrkResult run_wrk(const std::string& url, int seconds, int connections = 16) {
    // With fewer than two connections a second thread would have no client of its own, so one
    // thread is used.
    const int threads = connections < 2 ? 1 : 2;
    const auto run = qv::test::run_peer({"wrk", "-t" + std::to_string(threads),
                                         "-c" + std::to_string(connections),
                                         "-d" + std::to_string(seconds) + "s", "--latency", url});
    if (run.exit_code != 0) {
        throw std::runtime_error("wrk failed: " + run.output);
    }
    WrkResult result;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        // The rate is the second word of the "Requests/sec:" line.
        if (first == "Requests/sec:") {
            words >> result.requests_per_second;
        } else if (line.find(" requests in ") != std::string::npos) {
            result.requests = std::stod(first);
        } else if (first == "Socket" || first == "Non-2xx") {
            // Error lines are joined with "; ", and substr from the first word drops the
            // indentation wrk prints before it.
            result.errors += (result.errors.empty() ? "" : "; ") + line.substr(line.find(first));
        }
        for (const char* percentile : kPercentiles) {
            // The size check keeps latencies at four entries at most, one per column of
            // print_header, even if later lines begin with the same labels.
            if (first == percentile && result.latencies.size() < std::size(kPercentiles)) {
                std::string value;
                words >> value;
                result.latencies.push_back(value);
            }
        }
    }
    // A missing or zero rate means the output was not in the expected form, so the whole output
    // goes into the exception text.
    if (result.requests_per_second <= 0) {
        throw std::runtime_error("no rate in wrk's output: " + run.output);
    }
    return result;
}

// nginx in a folder of its own: one worker, no keep-alive, the same body, and
// the same certificate chain for TLS.
class Nginx {
public:
    Nginx() : plain_port_(qv::test::free_port()), tls_port_(qv::test::free_port()) {
        const auto& identity = qv::web::embedded_tls_identity();
        // nginx reads ssl_certificate as the server certificate followed by its chain, so the two
        // are joined in that order into one file.
        qv::test::write_file(folder_ / "chain.pem",
                             std::string(identity.certificate) + identity.chain_certificate);
        qv::test::write_file(folder_ / "key.pem", identity.private_key);
        const std::string root = folder_.path().string();
        std::ostringstream config;
        // Keeping daemon off leaves nginx in the foreground as the child process, and every path
        // below points into the scratch folder.
        config << "worker_processes 1;\n"
               << "daemon off;\n"
               << "pid " << root << "/nginx.pid;\n"
               << "error_log " << root << "/error.log;\n"
               << "events { worker_connections 1024; }\n"
               << "http {\n"
               << "  access_log off;\n"
               << "  keepalive_timeout 0;\n"
               << "  client_body_temp_path " << root << "/body;\n"
               << "  proxy_temp_path " << root << "/proxy;\n"
               << "  fastcgi_temp_path " << root << "/fastcgi;\n"
               << "  uwsgi_temp_path " << root << "/uwsgi;\n"
               << "  scgi_temp_path " << root << "/scgi;\n"
               << "  server {\n"
               << "    listen 127.0.0.1:" << plain_port_ << ";\n"
               << "    listen 127.0.0.1:" << tls_port_ << " ssl;\n"
               << "    ssl_certificate " << root << "/chain.pem;\n"
               << "    ssl_certificate_key " << root
               << "/key.pem;\n"
               // nginx offers only up to TLS 1.2 unless told; ours negotiates 1.3.
               << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
               << "    location / { default_type application/json; return 200 '" << kBody
               << "'; }\n"
               << "  }\n"
               << "}\n";
        qv::test::write_file(folder_ / "nginx.conf", config.str());
        // RunningPeer is handed the plain port; the TLS listener is checked separately just after.
        peer_ = std::make_unique<qv::web::test::RunningPeer>(
            std::vector<std::string>{"nginx", "-p", root, "-c", root + "/nginx.conf"}, plain_port_);
        if (!qv::web::test::wait_for_port(tls_port_)) {
            throw std::runtime_error("nginx did not listen for TLS; it said: " + peer_->output());
        }
    }

    unsigned short plain_port() const { return plain_port_; }
    unsigned short tls_port() const { return tls_port_; }

private:
    qv::test::ScratchDirectory folder_;
    unsigned short plain_port_;
    unsigned short tls_port_;
    // Declared after folder_, so it is destroyed first, because members are destroyed in reverse
    // order of declaration.
    std::unique_ptr<qv::web::test::RunningPeer> peer_;
};

inline std::string url(bool tls, unsigned short port) {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + kPath;
}

inline void print_row(const char* name, const WrkResult& result) {
    // The rate is printed as a whole number, the latencies as wrk wrote them, and any error lines
    // at the end of the row.
    std::printf("%-14s %10.0f", name, result.requests_per_second);
    for (const std::string& latency : result.latencies) {
        std::printf(" %9s", latency.c_str());
    }
    std::printf("  %s\n", result.errors.c_str());
}

inline void print_header(int seconds) {
    // The header states run_wrk's default load of 16 connections on two threads.
    std::printf("wrk -t2 -c16 -d%ds, body of %zu bytes, every request on a new connection\n\n",
                seconds, kBody.size());
    std::printf("%-14s %10s %9s %9s %9s %9s\n", "server", "req/s", "p50", "p75", "p90", "p99");
}

}  // namespace bench
