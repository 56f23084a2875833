/*
 * Tests Bluetooth address parsing and the BlueZ-backed radio from system_bluetooth_radio, which
 * reads paired devices and their service UUIDs over the system D-Bus. Most tests start a private
 * system bus and a FakeBluez fed a JSON list of devices, then check listing, naming, service
 * lookup and how failures are reported. Other tests point DBUS_SYSTEM_BUS_ADDRESS at a missing
 * socket, an empty bus or a socket that never answers, and check that the radio gives up within a
 * bound time. StandardErrorCapture redirects standard error so a test can see whether GLib
 * complained during a call.
 */
#include "platform/bluetooth/bluetooth.hpp"

#include "support/fake_bluez.hpp"
#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace qv::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kService = "426c5a2e-c8ec-4286-bf0b-b5c15f510ba9";

TEST(ParseBluetoothAddress, ReadsSixHexPairsLeastSignificantLast) {
    BluetoothAddress address{};
    ASSERT_TRUE(parse_bluetooth_address("00:1A:7d:DA:71:0B", address));
    // The text is read left to right but stored reversed: the last pair, 0B, lands in byte 0 and
    // the first pair, 00, in byte 5.
    EXPECT_EQ(address, (BluetoothAddress{0x0B, 0x71, 0xDA, 0x7D, 0x1A, 0x00}));
    for (const char* bad :
         {"", "00:1A:7D:DA:71", "00:1A:7D:DA:71:0B:", "00-1A-7D-DA-71-0B", "0G:1A:7D:DA:71:0B"}) {
        EXPECT_FALSE(parse_bluetooth_address(bad, address)) << bad;
    }
}

using PrivateBus = test::PrivateSystemBus;
using test::FakeBluez;

// There are five devices. The first lists the service UUID in uppercase, the second is unpaired,
// the third has no name and no UUIDs, the fourth has both a name and an alias, and the last has a
// stall setting whose lookup the test expects to time out.
constexpr const char* kDevices = R"([
  {"path": "/org/bluez/hci0/dev_00_1A_7D_DA_71_0B", "address": "00:1A:7D:DA:71:0B",
   "name": "Phone \u00e9", "paired": true,
   "uuids": ["0000110a-0000-1000-8000-00805f9b34fb", "426C5A2E-C8EC-4286-BF0B-B5C15F510BA9"]},
  {"path": "/org/bluez/hci0/dev_11_22_33_44_55_66", "address": "11:22:33:44:55:66",
   "name": "Stranger", "paired": false, "uuids": ["426c5a2e-c8ec-4286-bf0b-b5c15f510ba9"]},
  {"path": "/org/bluez/hci0/dev_A0_B1_C2_D3_E4_F5", "address": "A0:B1:C2:D3:E4:F5", "paired": true},
  {"path": "/org/bluez/hci0/dev_01_02_03_04_05_06", "address": "01:02:03:04:05:06",
   "name": "Headset", "alias": "My headset", "paired": true,
   "uuids": ["0000110b-0000-1000-8000-00805f9b34fb"]},
  {"path": "/org/bluez/hci0/dev_0A_0B_0C_0D_0E_0F", "address": "0A:0B:0C:0D:0E:0F",
   "name": "Asleep", "paired": true, "uuids": [], "stall": 5}
])";

TEST(BluezRadio, ListsPairedDevicesAndLooksUpTheirServicesOverDBus) {
    const PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    const FakeBluez bluez(kDevices);
    ASSERT_TRUE(bluez.ready()) << bluez.output();

    const std::shared_ptr<BluetoothRadio> radio = system_bluetooth_radio();
    const std::vector<PairedBluetoothDevice> devices = radio->paired_devices();
    // Five entries minus the unpaired one leaves four, kept in the order given. So index 1 is the
    // nameless device and index 2 the headset.
    ASSERT_EQ(devices.size(), 4u) << "the unpaired device is left out";
    EXPECT_EQ(devices[0].address, (BluetoothAddress{0x0B, 0x71, 0xDA, 0x7D, 0x1A, 0x00}));
    // The JSON escape for e acute arrives as its UTF-8 bytes.
    EXPECT_EQ(devices[0].name, "Phone \xC3\xA9");
    EXPECT_EQ(devices[0].system_id, "/org/bluez/hci0/dev_00_1A_7D_DA_71_0B");
    EXPECT_EQ(devices[1].name, "A0-B1-C2-D3-E4-F5")
        << "a device without a name is listed by its alias, which BlueZ falls back to the "
           "address";
    EXPECT_EQ(devices[2].name, "Headset") << "a name the device gave is kept";
    EXPECT_EQ(devices[3].name, "Asleep");
    const auto found = radio->find_paired_devices();
    ASSERT_TRUE(found.has_value()) << "the system has an adapter";
    EXPECT_EQ(found->size(), devices.size());

    // The device lists the UUID in uppercase while kService is lowercase, so matching ignores
    // case.
    EXPECT_EQ(radio->lookup_service(devices[0], kService, 2000ms).outcome,
              ServiceLookup::Outcome::offered);
    // No UUIDs known for the device: BlueZ answers that it has no such property.
    EXPECT_EQ(radio->lookup_service(devices[1], kService, 2000ms).outcome,
              ServiceLookup::Outcome::not_offered);
    // The headset lists UUIDs, but not this one.
    EXPECT_EQ(radio->lookup_service(devices[2], kService, 2000ms).outcome,
              ServiceLookup::Outcome::not_offered);
    // A path the daemon does not know is reported as not offered rather than as a failure.
    PairedBluetoothDevice gone = devices[2];
    gone.system_id = "/org/bluez/hci0/dev_FF_FF_FF_FF_FF_FF";
    EXPECT_EQ(radio->lookup_service(gone, kService, 2000ms).outcome,
              ServiceLookup::Outcome::not_offered);

    // A device that does not answer costs the limit, not more.
    const Clock::time_point start = Clock::now();
    const ServiceLookup late = radio->lookup_service(devices[3], kService, 300ms);
    const auto took = Clock::now() - start;
    EXPECT_EQ(late.outcome, ServiceLookup::Outcome::failed);
    // A timeout is reported as ETIMEDOUT, with the device's path in the detail.
    EXPECT_EQ(late.error, ETIMEDOUT);
    EXPECT_NE(late.detail.find("dev_0A_0B_0C_0D_0E_0F"), std::string::npos) << late.detail;
    // The bound is five times the 300ms limit, so only a wait well past the limit fails.
    EXPECT_LT(took, 1500ms);
}

// What the process writes to its standard error (where GLib reports a misuse
// of its calls) between its making and finish().
class StandardErrorCapture {
public:
    // stderr is flushed before the switch so that text already buffered goes to the real stream,
    // not the capture. saved_ keeps a duplicate of the original descriptor to restore later.
    StandardErrorCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
        std::fflush(stderr);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StandardErrorCapture() {
        finish();
        std::fclose(file_);
    }
    // Copies are deleted because two owners would close the same file and restore the descriptor
    // twice.
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    // Restores the original stream only on the first call, since saved_ becomes -1 afterwards, so
    // the destructor's call just reads again. The whole file is then read back from its start.
    std::string finish() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        std::rewind(file_);
        std::string text;
        char chunk[512];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) {
            text.append(chunk, got);
        }
        return text;
    }

private:
    std::FILE* file_;
    int saved_;
};

TEST(BluezRadio, AReplyOfAnotherTypeIsAFailureNotAMisreading) {
    const PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    // The mistyped flag makes the device's reply carry another type, which the lookup must treat
    // as a failure.
    const FakeBluez bluez(R"([
      {"path": "/org/bluez/hci0/dev_00_1A_7D_DA_71_0B", "address": "00:1A:7D:DA:71:0B",
       "paired": true, "mistyped": true}
    ])");
    ASSERT_TRUE(bluez.ready()) << bluez.output();

    const std::shared_ptr<BluetoothRadio> radio = system_bluetooth_radio();
    const std::vector<PairedBluetoothDevice> devices = radio->paired_devices();
    ASSERT_EQ(devices.size(), 1u);
    // The capture covers only the lookup, so messages from starting the bus or listing devices are
    // not counted.
    StandardErrorCapture standard_error;
    const ServiceLookup lookup = radio->lookup_service(devices[0], kService, 2000ms);
    const std::string reported = standard_error.finish();
    EXPECT_EQ(lookup.outcome, ServiceLookup::Outcome::failed);
    // A reply of the wrong type is reported as EIO.
    EXPECT_EQ(lookup.error, EIO);
    EXPECT_NE(lookup.detail.find("dev_00_1A_7D_DA_71_0B"), std::string::npos) << lookup.detail;
    EXPECT_EQ(reported.find("CRITICAL"), std::string::npos)
        << "the reply was read as a type it does not have: " << reported;
}

TEST(BluezRadio, NoBusMeansNoDevicesAtOnce) {
    const test::ScratchDirectory folder;
    // The path names a file that was never created, so connecting fails at once.
    const test::ScopedEnvironment variable("DBUS_SYSTEM_BUS_ADDRESS",
                                           "unix:path=" + (folder / "absent"));
    const Clock::time_point start = Clock::now();
    // With no bus, paired_devices gives an empty list and find_paired_devices gives no value at
    // all, both within 500ms.
    EXPECT_TRUE(system_bluetooth_radio()->paired_devices().empty());
    EXPECT_FALSE(system_bluetooth_radio()->find_paired_devices().has_value());
    EXPECT_LT(Clock::now() - start, 500ms);
}

TEST(BluezRadio, NoBluetoothDaemonMeansNoDevices) {
    const PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    // The bus answers, but nobody owns org.bluez, and nothing is started for it.
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(system_bluetooth_radio()->paired_devices().empty());
    EXPECT_FALSE(system_bluetooth_radio()->find_paired_devices().has_value());
    EXPECT_LT(Clock::now() - start, 1000ms);
}

// Without an adapter nothing can be paired: that is no Bluetooth, not an empty
// list that a pairing would fill.
TEST(BluezRadio, AnAdapterWithoutDevicesIsAnEmptyListNoAdapterIsNoBluetooth) {
    const PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    {
        // An adapter with no devices: found holds an empty list.
        const FakeBluez bluez("[]");
        ASSERT_TRUE(bluez.ready()) << bluez.output();
        const auto found = system_bluetooth_radio()->find_paired_devices();
        ASSERT_TRUE(found.has_value());
        EXPECT_TRUE(found->empty());
    }
    const FakeBluez adapterless(R"([
      {"path": "/org/bluez/hci0/dev_00_1A_7D_DA_71_0B", "address": "00:1A:7D:DA:71:0B",
       "paired": true}
    ])",
                                false);
    ASSERT_TRUE(adapterless.ready()) << adapterless.output();
    EXPECT_FALSE(system_bluetooth_radio()->find_paired_devices().has_value());
}

// A socket that accepts connections (the kernel does, up to its backlog) and
// never says a word.
class SilentSocket {
public:
    explicit SilentSocket(const std::string& path) {
        descriptor_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path is copied with one byte to spare, and the zeroed address keeps that byte a NUL
        // even for an over-long path.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(descriptor_, 8) != 0) {
            throw std::runtime_error("cannot listen on " + path);
        }
    }
    ~SilentSocket() { ::close(descriptor_); }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

private:
    int descriptor_ = -1;
};

TEST(BluezRadio, ASilentBusCannotHoldTheCallerPastItsLimit) {
    const test::ScratchDirectory folder;
    const std::string path = folder / "silent";
    const SilentSocket silent(path);
    // Set after the socket is listening, so the radio finds a bus that connects but never replies.
    const test::ScopedEnvironment variable("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path);
    const std::shared_ptr<BluetoothRadio> radio = system_bluetooth_radio();

    Clock::time_point start = Clock::now();
    // Listing is given no limit by the caller here, yet it must still return an empty list within
    // 3000ms.
    EXPECT_TRUE(radio->paired_devices().empty());
    EXPECT_LT(Clock::now() - start, 3000ms);

    PairedBluetoothDevice device;
    // The device is built by hand, and only its path is set.
    device.system_id = "/org/bluez/hci0/dev_00_1A_7D_DA_71_0B";
    start = Clock::now();
    const ServiceLookup lookup = radio->lookup_service(device, kService, 300ms);
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_EQ(lookup.outcome, ServiceLookup::Outcome::failed);
    // A silent bus gives the same ETIMEDOUT as a silent device.
    EXPECT_EQ(lookup.error, ETIMEDOUT) << lookup.detail;
}

}  // namespace
}  // namespace qv::platform
