#include "client_api/providers/server_properties_provider.hpp"

#include "client_api/providers/run_provider.hpp"
#include "core/scrambled_strings.hpp"
#include "database/server_table.hpp"
#include "support/scratch_database.hpp"

#include <gtest/gtest.h>

namespace qv::client_api {
namespace {

using qv::device::v5::Property;
using qv::json::JsonMembers;

const char* const kHost = "auth.example.test";

class ServerPropertiesTest : public ::testing::Test {
protected:
    qv::database::DatabaseConnection& connection() { return database.connection(); }

    // The text the servers table holds for the host.
    std::string stored_text() {
        return qv::database::server_get_string(connection(), kHost,
                                               scrambled_string(ScrambledString::server_properties))
            .value_or("(nothing)");
    }
    void put_text(const std::string& text) {
        qv::database::server_put_string(connection(), kHost,
                                        scrambled_string(ScrambledString::server_properties), text);
    }

    qv::test::ScratchDatabase database;
};

TEST_F(ServerPropertiesTest, StoringMergesNewMembersAtTheEnd) {
    store_server_properties(connection(), kHost, {{"a", "1"}, {"c", "3"}});
    store_server_properties(connection(), kHost, {{"a", "x"}});
    database.reopen();

    EXPECT_EQ(stored_text(), R"({"c":"3","a":"x"})");
    EXPECT_EQ(load_server_properties(connection(), kHost), (JsonMembers{{"c", "3"}, {"a", "x"}}));
    EXPECT_TRUE(load_server_properties(connection(), "auth.other.net").empty());
}

TEST_F(ServerPropertiesTest, StoredTextThatIsNoObjectCountsAsEmptyAndIsReplaced) {
    for (const char* text : {"", "not json", "[1,2]", "\"text\"", "{\"a\":"}) {
        SCOPED_TRACE(text);
        put_text(text);
        EXPECT_TRUE(load_server_properties(connection(), kHost).empty());

        store_server_properties(connection(), kHost, {{"b", "2"}});
        EXPECT_EQ(stored_text(), R"({"b":"2"})");
    }
}

TEST_F(ServerPropertiesTest, ProviderReportsOnlyStringMembersOfItsServer) {
    put_text(R"({"a":"1","b":2,"c":null,"d":{"e":"f"},"g":["h"],"i":true,"a":"again"})");
    ServerPropertyProvider provider(connection());

    const auto items = test::run_provider(provider, "https://auth.example.test:8443/api/5?x=1");

    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, scrambled_string(ScrambledString::server_properties));
    EXPECT_EQ(items[0].properties, (std::vector<Property>{{"a", "1"}, {"a", "again"}}));
}

TEST_F(ServerPropertiesTest, ProviderYieldsAnEmptyItemForAServerWithoutProperties) {
    store_server_properties(connection(), kHost, {{"a", "1"}});
    ServerPropertyProvider provider(connection());

    const auto items = test::run_provider(provider, "https://auth.other.net/api/5");

    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].empty());
}

}  // namespace
}  // namespace qv::client_api
