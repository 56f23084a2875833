#pragma once
// What the machine says about itself, read from the files Linux keeps for it:
//   board, firmware and product   <root>/sys/class/dmi/id/*
//   disks                         <root>/sys/block/* (whole disks only)
//   network adapters              <root>/sys/class/net/* (not loopback)
//   processors                    <root>/proc/cpuinfo, one entry per package
//   operating system              <root>/etc/os-release (else usr/lib/os-release),
//                                 <root>/proc/sys/kernel/osrelease
//   computer                      <root>/proc/sys/kernel/hostname
// The root is "/" for this machine; a test points it at a copy of those files.
//
// A fact the files do not give (a missing or unreadable file, as many DMI
// files are for anyone but root, or an empty one) is left empty: nothing is
// made up to fill its place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv::platform {

using Fact = std::optional<std::string>;

struct BoardFacts {
    Fact vendor;
    Fact name;
    Fact serial;
};

struct FirmwareFacts {
    Fact vendor;
    Fact version;
    Fact date;            // as the firmware gives it: MM/DD/YYYY
    Fact release;         // major.minor
    Fact product_serial;  // the serial number of the machine as a whole
};

struct DiskFacts {
    std::string kernel_name;  // "sda"
    Fact vendor;
    Fact model;
    // Where the disk hangs in the device tree, below /sys/devices
    // ("pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0").
    Fact device_path;
    std::optional<std::uint64_t> size_bytes;  // nothing when there is no medium
    bool removable = false;
    bool on_usb = false;  // its device path runs through a USB bus
    bool on_ata = false;
};

struct NetworkAdapterFacts {
    std::string name;  // "eth0"
    Fact mac_address;  // upper case, colon-separated; none for all zeros or no address
    bool has_ip_address = false;
};

struct ProcessorFacts {
    Fact vendor;
    Fact model_name;
    std::optional<std::int64_t> cores;
    std::optional<std::int64_t> logical_processors;
};

struct OperatingSystemFacts {
    Fact pretty_name;
    Fact kernel_release;
};

// The names of the network interfaces that hold at least one IP address.
using AddressedInterfaces = std::function<std::set<std::string>()>;

// This machine's interfaces with an address (getifaddrs); empty when they
// cannot be listed.
std::set<std::string> interfaces_with_ip_addresses();

class MachineFactsReader {
public:
    // `addressed` tells which adapters hold an IP address, which no file under
    // the root says.
    explicit MachineFactsReader(std::filesystem::path root = "/",
                                AddressedInterfaces addressed = interfaces_with_ip_addresses);

    // Nothing when the machine has no firmware tables (a virtual machine
    // without them, another architecture).
    std::optional<BoardFacts> board() const;
    std::optional<FirmwareFacts> firmware() const;
    // In the order of their names.
    std::vector<DiskFacts> disks() const;
    std::vector<NetworkAdapterFacts> network_adapters() const;
    std::vector<ProcessorFacts> processors() const;
    OperatingSystemFacts operating_system() const;
    Fact host_name() const;

private:
    std::filesystem::path root_;
    AddressedInterfaces addressed_;
};

}  // namespace qv::platform
