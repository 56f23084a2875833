// The program's resident memory (VmRSS) once it has started and sits idle:
// headless, and on a display (a private Xvfb session with a tray host and a
// notification daemon) with its tray icon.
//
//   agent_memory_bench [seconds idle before reading, default 3]

#include "main/agent_process.hpp"
#include "support/x_session.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

// kB, from /proc/<pid>/status.
long resident_kilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

long idle_resident(bool display, int idle_seconds) {
    tevrin::test::AgentEnvironment environment(display);
    tevrin::test::AgentProcess agent;
    agent.wait_until_listening();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const long resident = resident_kilobytes(agent.pid());
    agent.signal(SIGTERM);
    agent.wait(std::chrono::seconds(10));
    return resident;
}

}  // namespace

int main(int argc, char** argv) {
    const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 3;
    std::printf("headless:          VmRSS %6.1f MB\n",
                static_cast<double>(idle_resident(false, idle_seconds)) / 1024.0);
    qv::test::XSession session;
    std::printf("GTK with the tray: VmRSS %6.1f MB\n",
                static_cast<double>(idle_resident(true, idle_seconds)) / 1024.0);
    return 0;
}
