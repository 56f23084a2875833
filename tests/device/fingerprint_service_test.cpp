// The service's challenge answered with the machine's own providers, read back
// the way the service reads the fingerprint.
#include "client_api/service_exchange.hpp"
#include "core/scrambled_strings.hpp"
#include "device/windows_providers.hpp"
#include "json/json_value.hpp"
#include "support/file_contents.hpp"
#include "support/query_source.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qv::device::v5 {
namespace {

// Fake Bluetooth radio that reports one paired device; every service lookup on it answers with the
// offered outcome, so the Bluetooth provider has exactly one device to report.
class OnePhone : public platform::BluetoothRadio {
public:
    std::vector<platform::PairedBluetoothDevice> paired_devices() override {
        return {{{0x0B, 0x71, 0xDA, 0x7D, 0x1A, 0x00},
                 "Phone",
                 "/org/bluez/hci0/dev_00_1A_7D_DA_71_0B"}};
    }
    platform::ServiceLookup lookup_service(const platform::PairedBluetoothDevice&, std::string_view,
                                           std::chrono::milliseconds) override {
        return {platform::ServiceLookup::Outcome::offered, 0, {}};
    }
};

// [provider, [[key, value], ...]] for each item, as text.
std::vector<std::string> items_as_read_by_the_service(const json::JsonValue& fingerprint) {
    std::vector<std::string> items;
    // Each item becomes its provider name, a space, then its properties written back as JSON text,
    // so results are compared as plain strings; the second test relies on the name ending at the
    // first space.
    for (const json::JsonValue& item :
         json::find_member(fingerprint.as_object(), "items").as_array()) {
        items.push_back(json::find_member(item.as_object(), "provider").as_string() + " " +
                        json::write_json_value(json::find_member(item.as_object(), "properties")));
    }
    return items;
}

// The same items taken from the fixture machine's golden fingerprint.
std::vector<std::string> golden_items(const std::set<std::string>& providers) {
    const json::JsonValue golden = json::read_json_value(
        test::read_file(std::string(TEVRIN_TEST_DATA_DIR) + "/fixture_fingerprint.json"));
    // The golden file's member names are scrambled strings, so each name is fetched through
    // scrambled_string rather than written as a literal.
    const auto text = [](ScrambledString entry) { return scrambled_string(entry); };
    std::vector<std::string> items;
    for (const json::JsonValue& item :
         json::find_member(golden.as_object(), text(ScrambledString::property_item_children))
             .as_array()) {
        const std::string name =
            json::find_member(item.as_object(), text(ScrambledString::property_item_name))
                .as_string();
        // Only items from the requested providers are kept, in the golden file's order, so the
        // equality check in the first test also checks item order.
        if (providers.count(name) == 0) {
            continue;
        }
        json::JsonElements pairs;
        for (const json::JsonValue& property :
             json::find_member(item.as_object(), text(ScrambledString::property_item_properties))
                 .as_array()) {
            // Each property object becomes a two-element array of key then value, the same shape
            // the service's properties are written in.
            pairs.emplace_back(json::JsonElements{
                json::find_member(property.as_object(), text(ScrambledString::property_key)),
                json::find_member(property.as_object(), text(ScrambledString::property_value))});
        }
        items.push_back(name + " " + json::write_json_value(pairs));
    }
    return items;
}

class FingerprintServiceTest : public test::ServiceExchangeTest {
protected:
    FingerprintServiceTest() {
        // Registers the Windows providers on the collector with OnePhone as the radio, so the
        // Bluetooth provider yields the single phone item.
        add_windows_providers(context_.collector(), std::make_shared<OnePhone>());
    }

    // The fingerprint the service read from the last data request that carried one.
    json::JsonValue fingerprint_read_by_the_service() const {
        const json::JsonValue log = json::read_json_value(simulator_.log());
        // Stays null when no log entry carried a fingerprint; a later entry overwrites an earlier
        // one, so the last fingerprint wins.
        json::JsonValue found;
        for (const json::JsonValue& entry : log.as_array()) {
            const json::JsonValue& error =
                json::find_member(entry.as_object(), "fingerprint_error");
            // Checked on every log entry, including entries that carry no fingerprint.
            EXPECT_TRUE(error.is_null()) << json::write_json_value(error);
            const json::JsonValue& fingerprint =
                json::find_member(entry.as_object(), "fingerprint");
            if (!fingerprint.is_null()) {
                found = fingerprint;
            }
        }
        return found;
    }

    // Held as a member so the fixture query source lives as long as each test does.
    test::ScopedQuerySource source_{test::fixture_query_source()};
};

TEST_F(FingerprintServiceTest, AChallengeForTheMachinesProvidersIsAnsweredWithTheirItems) {
    // Four real provider roles plus no_such_provider; the unknown role contributes no item, which
    // is why the golden set is built from only the other four names.
    simulator_.plan(
        R"([{"challenge_roles": ["wmi_name_n1", "wmi_name_n4", "wmi_name_n5", "no_such_provider",
                                             "bluetooth_provider"]}])");
    ASSERT_EQ(exchange().outcome, test::Outcome::done);
    const json::JsonValue fingerprint = fingerprint_read_by_the_service();
    ASSERT_FALSE(fingerprint.is_null()) << simulator_.log();
    EXPECT_EQ(json::find_member(fingerprint.as_object(), "name").as_string(), "windows");
    const auto name = [](ScrambledString entry) { return scrambled_string(entry); };
    const std::vector<std::string> items = items_as_read_by_the_service(fingerprint);
    EXPECT_EQ(items,
              golden_items({name(ScrambledString::wmi_name_n1), name(ScrambledString::wmi_name_n4),
                            name(ScrambledString::wmi_name_n5),
                            name(ScrambledString::bluetooth_provider)}));
    // The size is checked separately because an equality check passes even when both sides are
    // short; the message lists the five expected items.
    ASSERT_EQ(items.size(), 5u) << "baseboard, two disks, the USB stick, the phone";
}

TEST_F(FingerprintServiceTest, TheOrdinaryChallengeGetsEveryMachineProvider) {
    // No plan is set here, so the exchange runs with the simulator's ordinary challenge.
    ASSERT_EQ(exchange().outcome, test::Outcome::done);
    const json::JsonValue fingerprint = fingerprint_read_by_the_service();
    ASSERT_FALSE(fingerprint.is_null()) << simulator_.log();
    std::set<std::string> answered;
    for (const std::string& item : items_as_read_by_the_service(fingerprint)) {
        // When an item has no space, find returns npos and the whole string is taken as the name.
        answered.insert(item.substr(0, item.find(' ')));
    }
    for (const ScrambledString provider :
         {ScrambledString::wmi_name_n1, ScrambledString::wmi_name_n2, ScrambledString::wmi_name_n3,
          ScrambledString::wmi_name_n4, ScrambledString::wmi_name_n5, ScrambledString::wmi_name_n6,
          ScrambledString::wmi_name_n7, ScrambledString::wmi_name_n8, ScrambledString::wmi_name_n9,
          ScrambledString::bluetooth_provider}) {
        // answered is a set, so each count is 0 or 1; providers answered beyond this list do not
        // fail the test.
        EXPECT_EQ(answered.count(scrambled_string(provider)), 1u) << scrambled_string(provider);
    }
}

}  // namespace
}  // namespace qv::device::v5
