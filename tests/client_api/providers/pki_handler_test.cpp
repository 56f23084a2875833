#include "client_api/providers/pki_handler.hpp"

#include "core/exception.hpp"
#include "database/database_connection.hpp"

#include <gtest/gtest.h>

namespace qv::client_api {
namespace {

TEST(PkiHandlerTest, DecodesTheTextBetweenTheEnclosingCharacters) {
    const struct {
        const char* value;
        const char* bytes;
    } cases[] = {
        {"[]", ""},
        {"\"YWJj\"", "abc"},
        {"xYWI=x", "ab"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_pki_value(c.value), c.bytes) << c.value;
    }
}

TEST(PkiHandlerTest, RefusesAValueWithoutBothEnclosingCharacters) {
    for (const char* value : {"", "x", "="}) {
        EXPECT_THROW(decode_pki_value(value), qv::ParseException) << '"' << value << '"';
    }
}

TEST(PkiHandlerTest, KeepsTheLastNonEmptyBytesAsANewCopy) {
    sqlite3pp::database database;
    qv::database::DatabaseConnection connection(&database, "unused");
    PkiHandler handler(connection);
    EXPECT_EQ(handler.pki_bytes(), nullptr);

    handler.set_pki_bytes("first");
    const auto first = handler.pki_bytes();
    handler.set_pki_bytes("");
    EXPECT_EQ(handler.pki_bytes(), first);

    handler.set_pki_bytes(std::string("sec\0nd", 6));
    ASSERT_NE(handler.pki_bytes(), nullptr);
    EXPECT_EQ(*handler.pki_bytes(), std::string("sec\0nd", 6));
    EXPECT_EQ(*first, "first");
}

}  // namespace
}  // namespace qv::client_api
