// The fingerprint of a machine, end to end: collector, providers, query text,
// moniker, query service and the machine's files.
#include "device/windows_providers.hpp"

#include "core/scrambled_strings.hpp"
#include "json/json_value.hpp"
#include "platform/automation/automation_object.hpp"
#include "support/captured_log.hpp"
#include "support/file_contents.hpp"
#include "support/query_source.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qv::device::v5 {
namespace {

using S = ScrambledString;

const std::vector<S> kMachineProviders = {
    S::wmi_name_n1, S::wmi_name_n2, S::wmi_name_n3, S::wmi_name_n4, S::wmi_name_n5,
    S::wmi_name_n6, S::wmi_name_n7, S::wmi_name_n8, S::wmi_name_n9, S::bluetooth_provider};

PropertyRequest every_machine_provider() {
    PropertyRequest request;
    for (const S name : kMachineProviders) {
        request.provider_names.push_back(scrambled_string(name));
    }
    return request;
}

// Two paired devices; the second offers the agent's service.
class TwoDevices : public platform::BluetoothRadio {
public:
    std::vector<platform::PairedBluetoothDevice> paired_devices() override {
        return {{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06},
                 "Headset",
                 "/org/bluez/hci0/dev_06_05_04_03_02_01"},
                {{0x0B, 0x71, 0xDA, 0x7D, 0x1A, 0x00},
                 "Phone",
                 "/org/bluez/hci0/dev_00_1A_7D_DA_71_0B"}};
    }
    platform::ServiceLookup lookup_service(const platform::PairedBluetoothDevice& device,
                                           std::string_view, std::chrono::milliseconds) override {
        return {device.name == "Phone" ? platform::ServiceLookup::Outcome::offered
                                       : platform::ServiceLookup::Outcome::not_offered,
                0,
                {}};
    }
};

TEST(Fingerprint, OfTheFixtureMachineMatchesItsGoldenFile) {
    test::CapturedLog::instance().clear();
    const test::ScopedQuerySource source(test::fixture_query_source());
    PropertyCollector collector;
    add_windows_providers(collector, std::make_shared<TwoDevices>());
    const json::JsonValue fingerprint = to_json(
        collector.collect("https://service.example.test/clientapi/5", every_machine_provider()));

    const json::JsonValue golden = json::read_json_value(
        test::read_file(std::string(TEVRIN_TEST_DATA_DIR) + "/fixture_fingerprint.json"));
    EXPECT_EQ(fingerprint, golden) << json::write_json_value(fingerprint);
    EXPECT_TRUE(test::CapturedLog::instance().lines().empty()) << "no provider failed";
}

TEST(Fingerprint, AddsTheMachineProvidersAndMakesTheMachineAnswer) {
    const test::ScopedQuerySource none(nullptr);
    PropertyCollector collector;
    add_windows_providers(collector, std::make_shared<TwoDevices>());
    for (const S name : kMachineProviders) {
        EXPECT_TRUE(collector.find_provider(scrambled_string(name))) << scrambled_string(name);
    }
    EXPECT_NE(platform::query_data_source(), nullptr);

    // A source that answers already stays.
    const auto fixture = test::fixture_query_source();
    platform::set_query_data_source(fixture);
    add_windows_providers(collector, std::make_shared<TwoDevices>());
    EXPECT_EQ(platform::query_data_source(), fixture);
}

// Every member a string, no member null or empty, the shape two levels deep.
void expect_well_formed(const json::JsonValue& root, const std::set<std::string>& providers) {
    const std::string name = scrambled_string(S::property_item_name);
    const std::string properties = scrambled_string(S::property_item_properties);
    const std::string children = scrambled_string(S::property_item_children);
    const std::string key = scrambled_string(S::property_key);
    const std::string value = scrambled_string(S::property_value);
    ASSERT_EQ(json::find_member(root.as_object(), name).as_string(), "windows");
    const json::JsonValue& items = json::find_member(root.as_object(), children);
    ASSERT_EQ(items.type(), json::kArray);
    for (const json::JsonValue& item : items.as_array()) {
        const json::JsonMembers& members = item.as_object();
        ASSERT_EQ(members.size(), 2u) << json::write_json_value(item);
        EXPECT_EQ(providers.count(json::find_member(members, name).as_string()), 1u);
        const json::JsonValue& list = json::find_member(members, properties);
        ASSERT_EQ(list.type(), json::kArray);
        EXPECT_FALSE(list.as_array().empty());
        for (const json::JsonValue& property : list.as_array()) {
            ASSERT_EQ(property.as_object().size(), 2u);
            EXPECT_FALSE(json::find_member(property.as_object(), key).as_string().empty());
            EXPECT_EQ(json::find_member(property.as_object(), value).type(), json::kString);
        }
    }
}

TEST(Fingerprint, OfThisMachineIsWellFormed) {
    test::CapturedLog::instance().clear();
    const test::ScopedQuerySource source(std::make_shared<wmi::MachineQuerySource>());
    const std::size_t live = platform::automation::Object::live_count();
    PropertyCollector collector;
    add_windows_providers(collector);
    const PropertyRequest request = every_machine_provider();
    const PropertyItem root =
        collector.collect("https://service.example.test/clientapi/5", request);
    expect_well_formed(to_json(root),
                       {request.provider_names.begin(), request.provider_names.end()});
    EXPECT_TRUE(test::CapturedLog::instance().lines().empty())
        << test::CapturedLog::instance().lines().front();
    EXPECT_EQ(platform::automation::Object::live_count(), live);

    // Whatever else this machine lacks, it has a name, and the baseboard always
    // says something, if only which keys it would have filled.
    std::set<std::string> reported;
    for (const PropertyItem& item : root.children) {
        reported.insert(item.name);
    }
    EXPECT_EQ(reported.count(scrambled_string(S::wmi_name_n1)), 1u);
    EXPECT_EQ(reported.count(scrambled_string(S::wmi_name_n3)), 1u);
}

}  // namespace
}  // namespace qv::device::v5
