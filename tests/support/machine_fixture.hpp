#pragma once
// A machine described by a copy of the files Linux keeps for it
// (tests/support/machine_fixture): firmware tables, four block devices of which
// three are disks (SATA, NVMe, a USB stick), four network interfaces, two
// processor packages, an os-release and a host name. Which interfaces hold an
// address is no file: the fixture says lo, eth0 and tun0 do.

#include "platform/query/machine_facts.hpp"

#include <filesystem>
#include <set>
#include <string>

namespace qv::test {

inline std::filesystem::path machine_fixture_root() {
    return std::filesystem::path(TEVRIN_SOURCE_DIR) / "tests/support/machine_fixture";
}

inline platform::MachineFactsReader fixture_machine_reader() {
    return platform::MachineFactsReader(machine_fixture_root(), [] {
        return std::set<std::string>{"lo", "eth0", "tun0"};
    });
}

}  // namespace qv::test
