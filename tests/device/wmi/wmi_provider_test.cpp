/*
 * Tests WmiProvider and Win32BaseboardProvider without a live machine: TableSource is installed as
 * the query data source and each test lays out the rows of a class by hand. A provider maps output
 * keys to class property names; collect() runs it alone through a PropertyCollector, and items_of
 * flattens each resulting item to one text line so a whole result can be compared at once. The
 * capture log is cleared in SetUp so failure lines can be counted per test.
 */
#include "device/wmi/wmi_provider.hpp"

#include "core/scrambled_strings.hpp"
#include "device/property_collector.hpp"
#include "json/json_value.hpp"
#include "support/captured_log.hpp"
#include "support/query_source.hpp"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include <map>
#include <string>
#include <vector>

namespace qv::device::v5 {
namespace {

using platform::QueryTable;
using platform::QueryValue;
using S = ScrambledString;

// Classes a test lays out row by row.
class TableSource : public platform::QueryDataSource {
public:
    // Keyed by class name; each table has a header of property names and rows of values, where a
    // default QueryValue is a null cell.
    std::map<std::string, QueryTable> tables;

    // An unknown class gives nullopt, which the provider reports as a query that could not be run,
    // as the missing-class test shows.
    std::optional<QueryTable> table(std::string_view class_name) const override {
        const auto found = tables.find(std::string(class_name));
        return found == tables.end() ? std::nullopt : std::optional<QueryTable>(found->second);
    }
};

// The provider's items as "name: key=value, key=value", one text per item.
std::vector<std::string> items_of(const PropertyItem& root) {
    std::vector<std::string> items;
    for (const PropertyItem& item : root.children) {
        // Properties are written in the order the item holds them, so the text also checks their
        // order.
        std::string line = item.name + ":";
        for (const auto& [key, value] : item.properties) {
            line += " " + key + "=" + value;
        }
        items.push_back(line);
    }
    return items;
}

class WmiProviderTest : public ::testing::Test {
protected:
    void SetUp() override { test::CapturedLog::instance().clear(); }

    // Requests the provider by its own name, so the collector runs exactly this provider.
    std::vector<std::string> collect(const boost::shared_ptr<PropertyProvider>& provider) {
        PropertyCollector collector;
        collector.add_provider(provider);
        PropertyRequest request;
        request.provider_names = {provider->name()};
        return items_of(collector.collect("https://service.example.test/api/5", request));
    }

    // Declared before scoped_ so it exists when scoped_ is constructed, since members are
    // initialised in declaration order.
    std::shared_ptr<TableSource> source_ = std::make_shared<TableSource>();
    test::ScopedQuerySource scoped_{source_};
};

const QueryValue null;

// Keys follow the order of the class property names (Alpha, Name, Zeta), not the order of
// add_mapping. The second instance has no Alpha, so alpha is left out; the third has only nulls
// and yields no item. The Alpha column is reported under "alpha", the first key mapped to it.
TEST_F(WmiProviderTest, OneItemPerInstanceWithPropertiesInOrderOfTheirClassNames) {
    source_->tables["Gadget"] = {{"Zeta", "Alpha", "Name"},
                                 {{std::string("z1"), std::string("a1"), std::string("first")},
                                  {std::string("z2"), null, std::string("second")},
                                  {null, null, null}}};
    auto provider = boost::make_shared<WmiProvider>("gadget", "Gadget");
    provider->add_mapping("zeta", "Zeta");
    provider->add_mapping("name", "Name");
    provider->add_mapping("alpha", "Alpha");
    provider->add_mapping("again", "Alpha");  // a property keeps its first key
    EXPECT_EQ(collect(provider),
              (std::vector<std::string>{
                  "gadget: alpha=a1 name=first zeta=z1", "gadget: name=second zeta=z2",
                  // the third instance has no value: no item
              }));
}

TEST_F(WmiProviderTest, TheConditionNarrowsTheInstances) {
    source_->tables["Gadget"] = {
        {"Name", "Kind"},
        {{std::string("one"), std::string("USB")}, {std::string("two"), std::string("IDE")}}};
    // The condition removes the "USB" row, leaving only "two".
    auto provider = boost::make_shared<WmiProvider>("gadget", "Gadget", "NOT Kind = 'USB'");
    provider->add_mapping("name", "Name");
    EXPECT_EQ(collect(provider), (std::vector<std::string>{"gadget: name=two"}));
}

TEST_F(WmiProviderTest, AClassThatCannotBeQueriedDropsTheProviderWithALogLine) {
    auto provider = boost::make_shared<WmiProvider>("gadget", "Missing");
    provider->add_mapping("name", "Name");
    EXPECT_TRUE(collect(provider).empty());
    const std::vector<std::string> log = test::CapturedLog::instance().lines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("400 Property provider exception: ", 0), 0u) << log[0];
    // The log line must name the retrieval failure in addition to the provider-failure prefix.
    EXPECT_NE(log[0].find("Could not retrieve wmi properties"), std::string::npos) << log[0];
}

// When there is nothing to report, the baseboard provider still adds one item in which each key is
// given its class property name as value.
TEST_F(WmiProviderTest, TheBaseboardNamesItsKeysWhenItHasNothingToReport) {
    const std::string vendor = scrambled_string(S::wmi_property_w1);
    const std::string serial = scrambled_string(S::wmi_property_w2);
    const std::string vendor_key = scrambled_string(S::wmi_output_o1);
    const std::string serial_key = scrambled_string(S::wmi_output_o2);
    const auto baseboard = [&] {
        auto provider = boost::make_shared<Win32BaseboardProvider>("board", "Board");
        provider->add_mapping(vendor_key, vendor);
        provider->add_mapping("name", "Name");
        provider->add_mapping(serial_key, serial);
        return provider;
    };
    const std::string fallback =
        "board: " + vendor_key + "=" + vendor + " name=Name " + serial_key + "=" + serial;

    // No instance at all.
    source_->tables["Board"] = {{vendor, "Name", serial}, {}};
    EXPECT_EQ(collect(baseboard()), (std::vector<std::string>{fallback}));
    // An instance whose every value is null counts as nothing added.
    source_->tables["Board"].rows = {{null, null, null}};
    EXPECT_EQ(collect(baseboard()), (std::vector<std::string>{fallback}));
    // One readable value is enough to report the instance instead.
    source_->tables["Board"].rows = {{null, std::string("B450"), null}};
    // A single non-null value is enough to report that instance with just that key, without the
    // fallback.
    EXPECT_EQ(collect(baseboard()), (std::vector<std::string>{"board: name=B450"}));
    // A class that cannot be queried is an error, not an empty class.
    source_->tables.erase("Board");
    // With the class gone the query fails, so neither an item nor the fallback is produced.
    EXPECT_TRUE(collect(baseboard()).empty());
}

}  // namespace
}  // namespace qv::device::v5
