#pragma once
// The built program, run as a person runs it, in a private environment: its data
// and its run-time folder (and with it the single-instance name) in a scratch
// folder, no proxy, no registry, update locations on a closed loopback port,
// and no display unless the test provides one.

#include "support/agent_data_environment.hpp"
#include "support/file_contents.hpp"
#include "support/peer_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tevrin::test {

class AgentEnvironment {
public:
    // `display`: keep the test's DISPLAY (an X session of the test's), else none.
    explicit AgentEnvironment(bool display = false)
        : data_(folder_.path()),
          runtime_("XDG_RUNTIME_DIR", folder_ / "run"),
          updates_("TEVRIN_UPDATE_LOCATIONS", "//127.0.0.1:9/moskel //127.0.0.1:9/moskel"),
          no_wayland_("WAYLAND_DISPLAY", std::nullopt) {
        ::mkdir((folder_ / "run").c_str(), 0700);
        if (!display) {
            no_display_ = std::make_unique<qv::test::ScopedEnvironment>("DISPLAY", std::nullopt);
        }
    }

    const qv::test::ScratchDirectory& folder() const { return folder_; }
    std::string log() const {
        return qv::test::read_file(folder_ / "local/MoskelDemo/moskeldemo.log");
    }

    // The log lines written by process `pid`.
    std::vector<std::string> log_lines_of(pid_t pid) const {
        // "{<process id>:<thread id>}", each id padded with blanks.
        const std::regex marker("\\{" + std::to_string(pid) + " *:");
        std::vector<std::string> lines;
        std::istringstream all(log());
        for (std::string line; std::getline(all, line);) {
            if (std::regex_search(line, marker)) {
                lines.push_back(line);
            }
        }
        return lines;
    }

private:
    qv::test::ScratchDirectory folder_;
    qv::test::AgentDataEnvironment data_;
    qv::test::ScopedEnvironment runtime_;
    qv::test::ScopedEnvironment updates_;
    qv::test::ScopedEnvironment no_wayland_;
    std::unique_ptr<qv::test::ScopedEnvironment> no_display_;
};

class AgentProcess {
public:
    // `program`: the program's file, for a test that installs a copy of it;
    // `descriptor_3`, when not negative, is given to it as its descriptor 3.
    explicit AgentProcess(const std::vector<std::string>& arguments = {},
                          const std::string& program = TEVRIN_AGENT, int descriptor_3 = -1) {
        std::vector<std::string> command = {program};
        command.insert(command.end(), arguments.begin(), arguments.end());
        pid_ = qv::test::detail::spawn(command, stdin_.path(), output_.path(), descriptor_3);
    }
    ~AgentProcess() {
        if (!status_) {
            try {
                qv::test::detail::kill_and_collect(pid_);
            } catch (const std::exception&) {
                // Nothing more to do for it in a destructor.
            }
        }
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t pid() const { return pid_; }
    // What it printed, standard error included.
    std::string output() const { return output_.read(); }

    struct Listening {
        unsigned short plain_port = 0;
        unsigned short tls_port = 0;
        std::string mode;  // "tray icon shown" or "no display: running headless"
        std::string settings_url;
    };

    // What the program printed once it listens; nothing before.
    std::optional<Listening> listening() const {
        static const std::regex printed(
            R"(local API on http://127\.0\.0\.1:(\d+) and https://127\.0\.0\.1:(\d+) \(([^)]*)\)\nSettings page: (\S+)\n)");
        const std::string text = output();
        std::smatch found;
        if (!std::regex_search(text, found, printed)) {
            return std::nullopt;
        }
        return Listening{static_cast<unsigned short>(std::stoi(found[1])),
                         static_cast<unsigned short>(std::stoi(found[2])), found[3], found[4]};
    }

    // The same, waited for; throws when the program ends or stays silent first.
    Listening wait_until_listening(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto printed = listening()) {
                return *printed;
            }
            if (wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() > give_up) {
                throw std::runtime_error("the agent does not listen; it printed: " + output());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void signal(int number) { ::kill(pid_, number); }

    // The wait status once the process ended within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= give_up) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

    // The exit code of a process that ended within `limit` by itself; -1 when
    // it ended by a signal, nothing when it still runs.
    std::optional<int> exit_code(std::chrono::milliseconds limit) {
        const auto status = wait(limit);
        if (!status) {
            return std::nullopt;
        }
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

private:
    qv::test::detail::TemporaryFile stdin_;
    qv::test::detail::TemporaryFile output_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace tevrin::test
