// How long the program takes from its start to its first answer on the local
// API (/api/1/status.json) at the port it printed, headless, with its data
// folder already made (a restart) and, once, empty (the first start creates and
// keys the database).
// The update check at start-up asks a closed loopback port, as a machine
// without a network would answer it at once.
//
//   agent_start_bench [runs, default 50]

#include "main/agent_process.hpp"
#include "web/server/loopback_client.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool status_answers(unsigned short port) {
    if (qv::web::test::LoopbackClient::connect_error(port) != 0) {
        return false;
    }
    qv::web::test::LoopbackClient client(port);
    client.send("GET /api/1/status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return client.read_body() == R"({"statusCode":200})";
}

// Milliseconds from the start of the process to its first answer. Asked only
// on the port it printed: another agent on the machine (another user's) may
// hold the edition's first ports and answer there.
double one_start() {
    const auto start = Clock::now();
    tevrin::test::AgentProcess agent;
    std::optional<unsigned short> port;
    while (!port || !status_answers(*port)) {
        if (agent.wait(std::chrono::milliseconds(0))) {
            throw std::runtime_error("the agent ended: " + agent.output());
        }
        if (!port) {
            if (const auto listening = agent.listening()) {
                port = listening->plain_port;
                continue;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double taken = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    agent.signal(SIGTERM);
    if (!agent.wait(std::chrono::seconds(10))) {
        throw std::runtime_error("the agent did not end");
    }
    return taken;
}

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
    tevrin::test::AgentEnvironment environment;
    std::printf("first start (new database): %7.1f ms\n", one_start());
    std::vector<double> taken;
    for (int run = 0; run < runs; ++run) {
        taken.push_back(one_start());
    }
    std::printf("restart, %d runs:  median %7.1f ms   p99 %7.1f ms   max %7.1f ms\n", runs,
                percentile(taken, 0.5), percentile(taken, 0.99), percentile(taken, 1.0));
    return 0;
}
