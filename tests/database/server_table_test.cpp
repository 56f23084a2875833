/*
 * Checks the server table's per-host values on a DatabaseTest fixture: hosts of one domain sharing
 * values, absent, empty and binary values kept apart, and how a failed query is reported.
 */
#include "database/server_table.hpp"

#include "database/errors.hpp"
#include "support/encrypted_database.hpp"
#include "support/error_message.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace qv::database::test {
namespace {

using ServerTableTest = DatabaseTest;
using Value = std::optional<std::string>;

// Both hosts write under their shared domain d.example, so the second put overwrites the first and
// only one row remains. A host of another domain finds nothing.
TEST_F(ServerTableTest, HostsOfOneDomainShareTheirValues) {
    server_put_string(connection(), "a.d.example", "device_id", "first");
    server_put_string(connection(), "b.d.example", "device_id", "second");
    EXPECT_EQ(Value("second"), server_get_string(connection(), "a.d.example", "device_id"));
    EXPECT_EQ(Value("second"), server_get_string(connection(), "d.example", "device_id"));
    EXPECT_EQ(std::nullopt, server_get_string(connection(), "x.other.example", "device_id"));
    EXPECT_EQ((std::vector<std::string>{"d.example|device_id|second"}),
              rows("SELECT host, key, value FROM servers", 3));
}

TEST_F(ServerTableTest, AbsentEmptyAndBinaryValuesStayApart) {
    EXPECT_EQ(std::nullopt, server_get_string(connection(), "127.0.0.1", "otp_key"));
    server_put_string(connection(), "127.0.0.1", "empty", "");
    EXPECT_EQ(Value(""), server_get_string(connection(), "127.0.0.1", "empty"));

    // Bytes are stored as lowercase hex, two digits per byte: 0x0a and 0xff read back as the text
    // 0aff, also after the file is reopened.
    const unsigned char bytes[] = {0x0a, 0xff};
    server_put_bytes(connection(), "127.0.0.1", "otp_key", bytes, 2);
    EXPECT_EQ(Value("0aff"), server_get_string(connection(), "127.0.0.1", "otp_key"));

    // An embedded NUL survives the round trip: all three bytes come back.
    server_put_string(connection(), "h", "text", std::string("a\0b", 3));
    EXPECT_EQ(Value(std::string("a\0b", 3)), server_get_string(connection(), "h", "text"));

    reopen();
    EXPECT_EQ(Value("0aff"), server_get_string(connection(), "127.0.0.1", "otp_key"));
}

TEST_F(ServerTableTest, FailuresCarryNoMessageButSayWhatFailed) {
    // Dropping the table makes the next prepare fail. The exception then has an empty message, and
    // its description carries the failing call, SQLite's text and the file path.
    ASSERT_EQ(SQLITE_OK, database().execute("DROP TABLE servers"));
    try {
        server_put_string(connection(), "a.d.example", "device_id", "x");
        FAIL() << "written";
    } catch (const SqlQueryException& error) {
        EXPECT_EQ(qv::test::message_of(error), "");
        EXPECT_TRUE(
            qv::test::describes(error, {"sqlite3_prepare_v2", "no such table: servers", file()}));
    }
}

}  // namespace
}  // namespace qv::database::test
