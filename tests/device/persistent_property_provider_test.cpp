/*
 * Tests PersistentPropertyProvider, which stores one value per host in the database and, on
 * collection, adds it as an item when the host of the server URI matches. The fixture's
 * fingerprint builds a fresh collector holding only this provider on the scratch database's
 * connection and returns the collected tree as JSON text. A test writes through a separate
 * provider() instance and reads back through fingerprint(), so anything seen on the read side has
 * to come through the database. A second test class uses a database without the expected table to
 * show that a read failure becomes one logged line and an absent item.
 */
#include "device/persistent_property_provider.hpp"

#include "core/scrambled_strings.hpp"
#include "database/database_connection.hpp"
#include "device/property_collector.hpp"
#include "json/json_value.hpp"
#include "support/captured_log.hpp"
#include "support/scratch_database.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

namespace qv::device::v5 {
namespace {

class PersistentPropertyProviderTest : public ::testing::Test {
protected:
    // Builds a new collector and provider on every call, so nothing carries over between calls
    // except what the database holds.
    std::string fingerprint(const std::string& server_uri) {
        PropertyCollector collector;
        collector.add_provider(
            boost::make_shared<PersistentPropertyProvider>(database.connection()));
        PropertyRequest request;
        request.provider_names = {scrambled_string(ScrambledString::persistent_provider)};
        return qv::json::write_json_value(to_json(collector.collect(server_uri, request)));
    }

    // Returns a provider on the same connection; the tests use it only to write values.
    PersistentPropertyProvider provider() {
        return PersistentPropertyProvider(database.connection());
    }

    qv::test::ScratchDatabase database;
};

TEST_F(PersistentPropertyProviderTest, NothingStoredYieldsNoItem) {
    // With nothing stored for the host, the provider adds no item and the root carries only its
    // name.
    EXPECT_EQ(fingerprint("https://auth.example.test/api/5"), R"({"name":"windows"})");
}

TEST_F(PersistentPropertyProviderTest, StoredValueIsReplayedToItsHostAcrossRuns) {
    provider().store_value("auth.example.test", "first");
    // A second store for the same host replaces the first: only "second" is replayed below.
    provider().store_value("auth.example.test", "second");
    provider().store_value("other.example.org", "elsewhere");
    // Reopening before reading shows the values come back from storage and not from anything held
    // by the writing providers.
    database.reopen();

    const char* const expected = R"({"name":"windows","items":[{"name":"persist","properties":)"
                                 R"([{"key":"persist","value":"second"}]}]})";
    EXPECT_EQ(fingerprint("https://auth.example.test/api/5"), expected);
    // Port, path and query string do not change the match; the host alone selects the stored
    // value.
    EXPECT_EQ(fingerprint("https://auth.example.test:8443/other/path?q=1"), expected);
    // A host never stored gets no item, even though other hosts have values.
    EXPECT_EQ(fingerprint("https://auth.unknown.net/api/5"), R"({"name":"windows"})");
}

TEST(PersistentPropertyProviderFailureTest, DatabaseErrorIsLoggedAsAProviderFailure) {
    // A database without the servers table: every read of it fails.
    qv::test::ScratchDirectory folder;
    sqlite3pp::database database;
    qv::database::DatabaseConnection connection(&database, folder.path().string());
    PropertyCollector collector;
    collector.add_provider(boost::make_shared<PersistentPropertyProvider>(connection));
    PropertyRequest request;
    request.provider_names = {scrambled_string(ScrambledString::persistent_provider)};
    qv::test::CapturedLog::instance().clear();

    // The failure discards the provider's contribution, so the root has no children at all.
    EXPECT_TRUE(collector.collect("https://auth.example.test/api/5", request).children.empty());
    const auto lines = qv::test::CapturedLog::instance().lines();
    ASSERT_EQ(lines.size(), 1u);
    // The line must begin with the collector's provider-failure prefix, the same one used for
    // other failing providers.
    EXPECT_EQ(lines[0].rfind("400 Property provider exception: ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace qv::device::v5
