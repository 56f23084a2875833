// Runs the edition's host service for tests that drive it from outside, such as
// the browser tests: its data under DATA_FOLDER, its servers on ports the
// system picks, no proxy from the machine's settings. Prints one JSON line with
// the ports, the URL token and the settings page's address, then serves until
// its standard input closes.
//
//   tevrin_test_host DATA_FOLDER

#include "core/exception.hpp"
#include "host/running_host.hpp"
#include "json/json_value.hpp"
#include "support/agent_data_environment.hpp"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " DATA_FOLDER\n";
        return 2;
    }
    const qv::test::AgentDataEnvironment environment(argv[1]);
    try {
        tevrin::test::RunningHost running;
        tevrin::host::HostService& host = running.host();
        std::cout << qv::json::write_json_value(qv::json::JsonMembers{
                         {"plain", qv::json::JsonValue(static_cast<int>(host.plain_port()))},
                         {"tls", qv::json::JsonValue(static_cast<int>(host.tls_port()))},
                         {"token", running.token()},
                         {"settings", host.settings_page_url()},
                     })
                  << std::endl;
        std::string ignored;
        while (std::getline(std::cin, ignored)) {
        }
    } catch (...) {
        std::cerr << "host failed: " << qv::describe_current_exception() << "\n";
        return 1;
    }
    return 0;
}
