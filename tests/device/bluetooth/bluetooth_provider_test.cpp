/*
 * Tests how Bluetooth addresses are formatted, and tests the paired-device provider. The provider
 * asks a radio for its paired devices, looks up the agent service on each one, and reports those
 * that offer it as children of the collected property tree. ScriptedRadio stands in for the
 * system: it returns the devices and per-device answers a test sets, and it records each lookup.
 * The provider runs inside a PropertyCollector, and log lines are read from the shared
 * CapturedLog, which is cleared before each test.
 */
#include "device/bluetooth/bluetooth_provider.hpp"

#include "core/scrambled_strings.hpp"
#include "device/property_collector.hpp"
#include "support/captured_log.hpp"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace qv::device::v5 {
namespace {

using platform::BluetoothAddress;
using platform::PairedBluetoothDevice;
using platform::ServiceLookup;

TEST(FormatBluetoothAddress, PadsSmallBytesWithABlank) {
    // Bytes are printed last first, each as lowercase hex two characters wide with a blank for a
    // leading zero. For example, 0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x0B give " 0", "1a", "7d", "da",
    // "71", " b".
    const std::vector<std::pair<BluetoothAddress, std::string>> cases = {
        {{0x0B, 0x71, 0xDA, 0x7D, 0x1A, 0x00}, " 01a7dda71 b"},
        {{0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}, "aabbccddeeff"},
        {{0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, "605040302010"},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, " 0 0 0 0 0 0"},
        {{0x01, 0x00, 0x10, 0x0F, 0xF0, 0x09}, " 9f0 f10 0 1"},
    };
    for (const auto& [address, text] : cases) {
        EXPECT_EQ(format_bluetooth_address(address), text);
        std::uint64_t number = 0;
        // Builds the 48-bit number with address[5] as its highest byte, so the number overload
        // must print the same text.
        for (std::size_t i = 6; i-- > 0;) {
            number = (number << 8) | address[i];
        }
        EXPECT_EQ(format_bluetooth_address(number), text) << "the same address as a number";
    }
}

// Devices and lookup answers a test lays out; every lookup is written down.
class ScriptedRadio : public platform::BluetoothRadio {
public:
    std::vector<PairedBluetoothDevice> devices;
    std::map<std::string, ServiceLookup> answers;  // by system id
    std::vector<std::string> lookups;
    std::chrono::milliseconds last_limit{0};

    std::vector<PairedBluetoothDevice> paired_devices() override { return devices; }

    ServiceLookup lookup_service(const PairedBluetoothDevice& device, std::string_view service,
                                 std::chrono::milliseconds limit) override {
        // Each entry holds the system id, the service and the formatted address, separated by
        // single blanks. An address that starts with a blank therefore shows two blanks.
        lookups.push_back(device.system_id + " " + std::string(service) + " " +
                          format_bluetooth_address(device.address));
        last_limit = limit;
        // at() throws for a device the test gave no answer, so an unexpected lookup fails loudly.
        return answers.at(device.system_id);
    }
};

class BluetoothProviderTest : public ::testing::Test {
protected:
    void SetUp() override { test::CapturedLog::instance().clear(); }

    PropertyItem collect() {
        PropertyCollector collector;
        collector.add_provider(boost::make_shared<bluetoothdevice_provider>("paired", radio_));
        PropertyRequest request;
        request.provider_names = {"paired"};
        return collector.collect("https://service.example.test/api/5", request);
    }

    std::shared_ptr<ScriptedRadio> radio_ = std::make_shared<ScriptedRadio>();
};

// The fields are outcome, error number and message; offered and not-offered answers carry no
// error.
const ServiceLookup kOffered{ServiceLookup::Outcome::offered, 0, {}};
const ServiceLookup kNotOffered{ServiceLookup::Outcome::not_offered, 0, {}};

TEST_F(BluetoothProviderTest, NoPairedDeviceGivesNothingAndSaysNothing) {
    EXPECT_TRUE(collect().children.empty());
    EXPECT_TRUE(test::CapturedLog::instance().lines().empty());
}

TEST_F(BluetoothProviderTest, ReportsOnlyTheDevicesThatOfferTheService) {
    radio_->devices = {{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, "Headset", "/dev/a"},
                       {{0x0B, 0x71, 0xDA, 0x7D, 0x1A, 0x00}, "T\xC3\xA9l\xC3\xA9phone", "/dev/b"}};
    radio_->answers = {{"/dev/a", kNotOffered}, {"/dev/b", kOffered}};
    const PropertyItem root = collect();
    ASSERT_EQ(root.children.size(), 1u);
    const std::string signal_key = scrambled_string(ScrambledString::bluetooth_signal_key);
    EXPECT_EQ(root.children[0].name, "paired");
    EXPECT_EQ(root.children[0].properties,
              (std::vector<Property>{{"name", "T\xC3\xA9l\xC3\xA9phone"},
                                     {"address", " 01a7dda71 b"},
                                     {signal_key, "-40"}}));
    // Both devices are looked up in order, including the one not reported. The double blank comes
    // from the address " 6 5 4 3 2 1".
    EXPECT_EQ(radio_->lookups,
              (std::vector<std::string>{
                  "/dev/a " + std::string(kAgentBluetoothService) + "  6 5 4 3 2 1",
                  "/dev/b " + std::string(kAgentBluetoothService) + "  01a7dda71 b"}));
    EXPECT_EQ(radio_->last_limit, std::chrono::milliseconds(2000))
        << "every lookup has its time limit";
}

TEST_F(BluetoothProviderTest, ANameLosesOnlyItsIllFormedBytes) {
    // The byte \xC3 is a lead byte followed by "o", not by a continuation byte, so only that byte
    // is dropped. The complete three-byte sequence after it stays.
    radio_->devices = {{{1, 2, 3, 4, 5, 6}, "Ph\xC3one \xE2\x82\xAC", "/dev/a"}};
    radio_->answers = {{"/dev/a", kOffered}};
    const PropertyItem root = collect();
    ASSERT_EQ(root.children.size(), 1u);
    EXPECT_EQ(root.children[0].properties.at(0), (Property{"name", "Phone \xE2\x82\xAC"}));
}

// A device that answers late (out of range, asleep) is left out alone; the
// devices before and after it still count.
TEST_F(BluetoothProviderTest, ALateDeviceIsLeftOutAndTheOthersStay) {
    radio_->devices = {{{1, 2, 3, 4, 5, 6}, "First", "/dev/a"},
                       {{6, 5, 4, 3, 2, 1}, "Late", "/dev/b"},
                       {{7, 7, 7, 7, 7, 7}, "Third", "/dev/c"}};
    radio_->answers = {
        {"/dev/a", kOffered},
        {"/dev/b",
         {ServiceLookup::Outcome::failed, ETIMEDOUT, "lookup on /dev/b: no answer in time"}},
        {"/dev/c", kOffered}};
    const PropertyItem root = collect();
    // A timed-out lookup (ETIMEDOUT) drops only that device; the first and third devices remain,
    // in their order.
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[0].properties.at(0), (Property{"name", "First"}));
    EXPECT_EQ(root.children[1].properties.at(0), (Property{"name", "Third"}));
    const std::vector<std::string> log = test::CapturedLog::instance().lines();
    ASSERT_EQ(log.size(), 1u);
    // The single log line names the late device by its address: {6,5,4,3,2,1} prints as " 1 2 3 4
    // 5 6". It is not logged as a provider exception.
    EXPECT_NE(log[0].find(" 1 2 3 4 5 6"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("lookup on /dev/b: no answer in time"), std::string::npos) << log[0];
    EXPECT_EQ(log[0].find("Property provider exception"), std::string::npos) << log[0];
}

// Any other failure means the system cannot be asked at all.
TEST_F(BluetoothProviderTest, AnotherFailedLookupDropsTheWholeProvider) {
    radio_->devices = {{{1, 2, 3, 4, 5, 6}, "First", "/dev/a"},
                       {{6, 5, 4, 3, 2, 1}, "Second", "/dev/b"}};
    radio_->answers = {
        {"/dev/a", kOffered},
        {"/dev/b", {ServiceLookup::Outcome::failed, EIO, "lookup on /dev/b: the bus went away"}}};
    // EIO is not a timeout, so the whole provider fails. The first device, already found to offer
    // the service, is dropped too, and one provider-exception line is logged.
    EXPECT_TRUE(collect().children.empty()) << "not even the device reported before the failure";
    const std::vector<std::string> log = test::CapturedLog::instance().lines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Property provider exception: "), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("lookup on /dev/b: the bus went away"), std::string::npos) << log[0];

    // Called directly, lookup_bluetooth_services throws a system_error carrying the lookup's error
    // even for ETIMEDOUT. Skipping a late device therefore happens in the provider, not in this
    // call.
    radio_->answers["/dev/b"].error = ETIMEDOUT;
    try {
        lookup_bluetooth_services(*radio_, list_bluetooth_devices(*radio_).at(1));
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code().value(), ETIMEDOUT);
    }
}

}  // namespace
}  // namespace qv::device::v5
