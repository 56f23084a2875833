/*
 * Tests build_wql_query and WmiQuery::get_properties_v5, with the fixture query source installed
 * for every WmiQuery test. The result tests check that each instance becomes a row of
 * property/value text pairs, that null values are left out but the row stays, and that unknown
 * classes, properties or namespaces raise WmiException with a description of the failure. The
 * remaining tests check that automation objects are all released, that the thread's initialisation
 * is left as found even on failure, and that several threads can query at the same time.
 */
#include "device/wmi/wmi_query.hpp"

#include "core/exception.hpp"
#include "core/scrambled_strings.hpp"
#include "device/com/dispatch.hpp"
#include "platform/automation/automation_object.hpp"
#include "support/query_source.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qv {
namespace {

using platform::automation::Object;
using S = ScrambledString;

// Shorthand turning a scrambled entry into plain text.
std::string text(S entry) {
    return scrambled_string(entry);
}

TEST(BuildWqlQuery, JoinsPropertiesAndAddsTheConditionOnlyWhenThereIsOne) {
    // Properties are joined by commas without spaces; WHERE is added only for a non-empty
    // condition.
    EXPECT_EQ(build_wql_query({"P", "Q"}, "R", "S"), "SELECT P,Q FROM R WHERE S");
    EXPECT_EQ(build_wql_query({"P"}, "R", ""), "SELECT P FROM R");
    EXPECT_EQ(build_wql_query({"A", "B", "C"}, "Win32_X", "NOT InterfaceType = 'USB'"),
              "SELECT A,B,C FROM Win32_X WHERE NOT InterfaceType = 'USB'");
}

// The values of a result, property=value, one text per row.
std::vector<std::string> rows_of(const WmiResultSet& result) {
    std::vector<std::string> rows;
    for (const WmiResultRow& row : result) {
        std::string line;
        for (const auto& [property, value] : row) {
            // The dynamic_cast to a reference throws std::bad_cast on any other value type, so
            // this also checks that every value arrived as a string.
            line += (line.empty() ? "" : "; ") + property + "=" +
                    dynamic_cast<const WmiResultValueString&>(*value).value();
        }
        rows.push_back(line);
    }
    return rows;
}

class WmiQueryTest : public ::testing::Test {
protected:
    test::ScopedQuerySource source_{test::fixture_query_source()};
};

TEST_F(WmiQueryTest, ReadsEveryInstanceAsTextAndLeavesNullsOut) {
    const std::string model = text(S::wmi_property_w7);
    const std::string vendor = text(S::wmi_property_w1);
    const WmiResultSet disks = WmiQuery().get_properties_v5(
        {vendor, model, "Name"}, "root\\cimv2", text(S::wmi_class_x4), "NOT InterfaceType = 'USB'");
    // The first disk has no vendor, so that pair is missing from its row rather than written
    // empty.
    EXPECT_EQ(rows_of(disks), (std::vector<std::string>{
                                  // The NVMe disk names no vendor.
                                  model + "=WDC PC SN730 SDBQNTY-512G-1001; Name=/dev/nvme0n1",
                                  vendor + "=ATA; " + model + "=Samsung SSD 860; Name=/dev/sda",
                              }));

    // Numbers and truth values come as text too.
    const WmiResultSet processors =
        WmiQuery().get_properties_v5({text(S::wmi_property_w14), text(S::wmi_property_w13)},
                                     "root\\cimv2", text(S::wmi_class_x6), "");
    // Both processor instances report the same numbers, each turned into text.
    EXPECT_EQ(rows_of(processors),
              (std::vector<std::string>(
                  2, text(S::wmi_property_w14) + "=1; " + text(S::wmi_property_w13) + "=2")));
    const WmiResultSet enabled = WmiQuery().get_properties_v5(
        {"IPEnabled"}, "root\\cimv2", text(S::wmi_class_x5), "IPEnabled = 'True'");
    // Only the two adapters matching the condition are returned.
    EXPECT_EQ(rows_of(enabled), (std::vector<std::string>{"IPEnabled=True", "IPEnabled=True"}));
}

TEST_F(WmiQueryTest, AnInstanceWithoutValuesIsStillARow) {
    const WmiResultSet adapters = WmiQuery().get_properties_v5(
        {text(S::wmi_property_w3)}, "root\\cimv2", text(S::wmi_class_x5), "");
    // The middle adapter has no value, yet it still appears as an empty row, so the row count
    // equals the instance count.
    EXPECT_EQ(rows_of(adapters),
              (std::vector<std::string>{text(S::wmi_property_w3) + "=2C:F0:5D:3A:11:7E", "",
                                        text(S::wmi_property_w3) + "=A4:C3:F0:85:AC:2D"}));
}

TEST_F(WmiQueryTest, AClassOrPropertyTheServiceDoesNotKnowIsAWmiException) {
    struct Case {
        std::vector<std::string> properties;
        std::string wmi_namespace;
        std::string wmi_class;
        std::string condition;
        const char* code;
        const char* step;
    };
    // Each case names the error code and the step expected in the description; the last fails
    // while binding to the namespace, before any query runs.
    const std::vector<Case> cases = {
        {{"Name"}, "root\\cimv2", "Win32_Nothing", "", "0x80041010", "ExecQuery"},
        {{"Nothing"}, "root\\cimv2", text(S::wmi_class_x4), "", "0x80041017", "ExecQuery"},
        {{"Name"},
         "root\\cimv2",
         text(S::wmi_class_x4),
         "Nothing IS NULL",
         "0x80041017",
         "ExecQuery"},
        {{"Name"},
         "root\\cimv2",
         text(S::wmi_class_x4),
         "Name LIKE 'x'",
         "0x80041017",
         "ExecQuery"},
        {{"Name"},
         "root\\default",
         text(S::wmi_class_x4),
         "",
         "0x8004100E",
         "binding winmgmts:{impersonationLevel=impersonate}!\\\\.\\root\\default"},
    };
    for (const Case& c : cases) {
        try {
            WmiQuery().get_properties_v5(c.properties, c.wmi_namespace, c.wmi_class, c.condition);
            // Reaching this line means the call returned normally, which every case treats as a
            // failure.
            ADD_FAILURE() << c.wmi_class << " " << c.condition << ": no exception";
        } catch (const WmiException&) {
            // Called inside the catch block, so it describes the exception being handled.
            const std::string description = describe_current_exception();
            EXPECT_NE(description.find("Could not retrieve wmi properties"), std::string::npos)
                << description;
            EXPECT_NE(description.find(c.code), std::string::npos) << description;
            EXPECT_NE(description.find(c.step), std::string::npos) << description;
            // The description must also quote the full WQL text built from the same arguments.
            EXPECT_NE(description.find(build_wql_query(c.properties, c.wmi_class, c.condition)),
                      std::string::npos)
                << description;
        }
    }
}

// Compares the count of live automation objects before and after a query that returns three rows.
TEST_F(WmiQueryTest, ReleasesEveryObjectItObtained) {
    const std::size_t live = Object::live_count();
    const WmiResultSet disks =
        WmiQuery().get_properties_v5({"Name"}, "root\\cimv2", text(S::wmi_class_x4), "");
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(Object::live_count(), live) << "a row object was not released";
}

// With no outer initialisation, the query must leave the thread uninitialised afterwards.
TEST_F(WmiQueryTest, LeavesTheThreadsInitialisationAsItFoundIt) {
    EXPECT_FALSE(platform::automation::thread_initialized());
    WmiQuery().get_properties_v5({"Name"}, "root\\cimv2", text(S::wmi_class_x3), "");
    EXPECT_FALSE(platform::automation::thread_initialized());

    // An outer user keeps its initialisation, whether the query succeeds or fails.
    ASSERT_EQ(com::dispatch_initialize(true, false), platform::automation::kOk);
    WmiQuery().get_properties_v5({"Name"}, "root\\cimv2", text(S::wmi_class_x3), "");
    EXPECT_THROW(WmiQuery().get_properties_v5({"Name"}, "root\\cimv2", "Win32_Nothing", ""),
                 WmiException);
    EXPECT_TRUE(platform::automation::thread_initialized());
    // The outer user's own uninitialise call is what ends the initialisation.
    com::dispatch_uninitialize(true);
    EXPECT_FALSE(platform::automation::thread_initialized());
}

// The reference rows come from one query on the main thread; six threads then run 25 queries each
// and count any result that differs or leaves the thread initialised.
TEST_F(WmiQueryTest, RunsOnSeveralThreadsAtOnce) {
    const std::vector<std::string> properties = {text(S::wmi_property_w7), text(S::wmi_property_w9),
                                                 "Name"};
    const std::vector<std::string> expected =
        rows_of(WmiQuery().get_properties_v5(properties, "root\\cimv2", text(S::wmi_class_x4), ""));
    const std::size_t live = Object::live_count();
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the counts need no locking.
    std::vector<int> mismatches(6, 0);
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const WmiResultSet rows = WmiQuery().get_properties_v5(properties, "root\\cimv2",
                                                                       text(S::wmi_class_x4), "");
                if (rows_of(rows) != expected || platform::automation::thread_initialized()) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
    // Every object the threads obtained has been released once all have joined.
    EXPECT_EQ(Object::live_count(), live);
}

}  // namespace
}  // namespace qv
