/*
 * Checks that MachineFactsReader reads board, firmware, disk, network, processor, operating-system
 * and host facts from a root folder. It is run over a checked-in fixture tree, an empty scratch
 * folder, a hand-written tree of edge cases, and the running machine. The reader takes a root and
 * a function returning a set of strings; the scratch roots pass one that returns an empty set. A
 * missing file gives nullopt or an empty list rather than a failure.
 */
#include "platform/query/machine_facts.hpp"

#include "support/file_contents.hpp"
#include "support/machine_fixture.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qv::platform {
namespace {

using test::fixture_machine_reader;

TEST(MachineFacts, ReadsFirmwareTablesTrimmedAndVerbatim) {
    const MachineFactsReader reader = fixture_machine_reader();
    const std::optional<BoardFacts> board = reader.board();
    ASSERT_TRUE(board);
    EXPECT_EQ(board->vendor, "ASUSTeK COMPUTER INC.");
    EXPECT_EQ(board->name, "PRIME B450M-A");
    EXPECT_EQ(board->serial, "190462855502273");
    const std::optional<FirmwareFacts> firmware = reader.firmware();
    ASSERT_TRUE(firmware);
    EXPECT_EQ(firmware->vendor, "American Megatrends Inc.");
    EXPECT_EQ(firmware->version, "2006");
    EXPECT_EQ(firmware->date, "03/14/2019");
    EXPECT_EQ(firmware->release, "5.14");
    // A maker's placeholder is what the machine says: it is not filtered.
    EXPECT_EQ(firmware->product_serial, "System Serial Number");
}

// Three whole disks remain, expected in the order nvme0n1, sda, sdb.
TEST(MachineFacts, ListsWholeDisksOnly) {
    const std::vector<DiskFacts> disks = fixture_machine_reader().disks();
    // loop0 has no device and sr0 is an optical drive.
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[0].kernel_name, "nvme0n1");
    // A disk with no vendor gets nullopt, not an empty string.
    EXPECT_EQ(disks[0].vendor, std::nullopt);
    EXPECT_EQ(disks[0].model, "WDC PC SN730 SDBQNTY-512G-1001");
    EXPECT_EQ(disks[0].device_path, "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0");
    // The size is the sector count times 512: 1000215216 sectors give 512110190592 bytes.
    EXPECT_EQ(disks[0].size_bytes, 1000215216ull * 512);
    EXPECT_FALSE(disks[0].on_usb);
    EXPECT_FALSE(disks[0].on_ata);

    EXPECT_EQ(disks[1].kernel_name, "sda");
    EXPECT_EQ(disks[1].vendor, "ATA");
    EXPECT_EQ(disks[1].model, "Samsung SSD 860");
    EXPECT_EQ(disks[1].device_path, "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0");
    EXPECT_TRUE(disks[1].on_ata);
    EXPECT_FALSE(disks[1].removable);

    EXPECT_EQ(disks[2].kernel_name, "sdb");
    EXPECT_TRUE(disks[2].on_usb);
    EXPECT_TRUE(disks[2].removable);
    EXPECT_EQ(disks[2].size_bytes, 30031872ull * 512);
}

// Loopback is left out. An adapter without a hardware address, like tun0, gets nullopt, and
// has_ip_address is read separately, so wlan0 has a MAC but no address.
TEST(MachineFacts, ListsAdaptersButLoopbackWithTheirAddresses) {
    const std::vector<NetworkAdapterFacts> adapters = fixture_machine_reader().network_adapters();
    ASSERT_EQ(adapters.size(), 3u);
    EXPECT_EQ(adapters[0].name, "eth0");
    EXPECT_EQ(adapters[0].mac_address, "2C:F0:5D:3A:11:7E");
    EXPECT_TRUE(adapters[0].has_ip_address);
    EXPECT_EQ(adapters[1].name, "tun0");
    EXPECT_EQ(adapters[1].mac_address, std::nullopt);
    EXPECT_TRUE(adapters[1].has_ip_address);
    EXPECT_EQ(adapters[2].name, "wlan0");
    EXPECT_EQ(adapters[2].mac_address, "A4:C3:F0:85:AC:2D");
    EXPECT_FALSE(adapters[2].has_ip_address);
}

// The fixture's logical processors fall into two packages, and each package reports one core and
// two logical processors.
TEST(MachineFacts, GroupsProcessorsByPackage) {
    const std::vector<ProcessorFacts> processors = fixture_machine_reader().processors();
    ASSERT_EQ(processors.size(), 2u);
    for (const ProcessorFacts& processor : processors) {
        EXPECT_EQ(processor.vendor, "GenuineIntel");
        EXPECT_EQ(processor.model_name, "Intel(R) Xeon(R) CPU E5-2620 v4 @ 2.10GHz");
        EXPECT_EQ(processor.cores, 1);
        EXPECT_EQ(processor.logical_processors, 2);
    }
}

TEST(MachineFacts, ReadsTheOperatingSystemAndHostName) {
    const MachineFactsReader reader = fixture_machine_reader();
    EXPECT_EQ(reader.operating_system().pretty_name, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(reader.operating_system().kernel_release, "6.1.0-18-amd64");
    EXPECT_EQ(reader.host_name(), "fixture-host");
}

TEST(MachineFacts, AMachineWithoutItsFilesHasNoFacts) {
    const test::ScratchDirectory empty;
    // The host name is read from under the root too: an empty root gives no host name rather than
    // this machine's.
    const MachineFactsReader reader(empty.path(), [] { return std::set<std::string>{}; });
    EXPECT_FALSE(reader.board());
    EXPECT_FALSE(reader.firmware());
    EXPECT_TRUE(reader.disks().empty());
    EXPECT_TRUE(reader.network_adapters().empty());
    EXPECT_TRUE(reader.processors().empty());
    EXPECT_FALSE(reader.operating_system().pretty_name);
    EXPECT_FALSE(reader.host_name());
}

TEST(MachineFacts, BlankFilesAndAQuotedOsReleaseReadAsTheyShould) {
    const test::ScratchDirectory root;
    std::filesystem::create_directories(root.path() / "sys/class/dmi/id");
    std::filesystem::create_directories(root.path() / "usr/lib");
    // A value of only blanks trims to nothing, so the vendor is nullopt. The board itself is still
    // present because one of its files exists.
    test::write_file(root / "sys/class/dmi/id/board_vendor", "  \n");
    // Only usr/lib holds os-release here. The comment line is skipped, single quotes are accepted,
    // and the escaped double quotes inside PRETTY_NAME come out as plain quotes.
    test::write_file(root / "usr/lib/os-release",
                     "# comment\nNAME='Plain'\nPRETTY_NAME=\"A \\\"quoted\\\" name\"\n");
    // A processor block without "physical id" (as on many ARM machines) and
    // without "siblings": one package of as many processors as blocks.
    std::filesystem::create_directories(root.path() / "proc");
    // The trailing "Hardware" block has no "processor" line and counts as no processor. Counts
    // that the file does not give stay nullopt.
    test::write_file(
        root / "proc/cpuinfo",
        "processor : 0\nBogoMIPS : 50\n\nprocessor : 1\nBogoMIPS : 50\n\nHardware : x\n");
    const MachineFactsReader reader(root.path(), [] { return std::set<std::string>{}; });
    ASSERT_TRUE(reader.board());
    EXPECT_EQ(reader.board()->vendor, std::nullopt);
    EXPECT_EQ(reader.operating_system().pretty_name, "A \"quoted\" name");
    const std::vector<ProcessorFacts> processors = reader.processors();
    ASSERT_EQ(processors.size(), 1u);
    EXPECT_EQ(processors[0].logical_processors, 2);
    EXPECT_EQ(processors[0].cores, std::nullopt);
    EXPECT_EQ(processors[0].model_name, std::nullopt);
}

TEST(MachineFacts, ThisMachineReadsWithoutFailing) {
    // No assertion on the values: only that what the files give is well formed.
    const MachineFactsReader reader;
    char host[256] = {};
    // Passing the buffer size minus one leaves the zeroed last byte as a terminator, even when the
    // name is cut short.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(reader.host_name(), std::string(host));
    for (const DiskFacts& disk : reader.disks()) {
        EXPECT_FALSE(disk.kernel_name.empty());
    }
    for (const NetworkAdapterFacts& adapter : reader.network_adapters()) {
        EXPECT_NE(adapter.name, "lo");
        if (adapter.mac_address) {
            // 17 characters is six two-digit hex bytes joined by five colons.
            EXPECT_EQ(adapter.mac_address->size(), 17u) << *adapter.mac_address;
        }
    }
    EXPECT_FALSE(reader.processors().empty());
}

}  // namespace
}  // namespace qv::platform
