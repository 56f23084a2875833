#include "database/database_connection.hpp"

#include "database/errors.hpp"
#include "database/passphrase.hpp"
#include "support/captured_log.hpp"
#include "support/error_message.hpp"
#include "support/file_contents.hpp"
#include "support/peer_process.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

// SQLCipher 3.4.1 does not free the statement text it builds when a migration
// fails: a leak of the library's, once per failed opening. Its frames cannot be
// told apart without the slow unwinder, so this program, and only this one,
// leaves allocations made inside the library out of the leak check.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libsqlcipher.so\n";
}

namespace qv::database::test {
namespace {

using qv::test::message_of;
using qv::test::read_file;
using qv::test::write_file;

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::string key_pragma(const std::string& passphrase) {
    return "PRAGMA key='" + passphrase + "';\n";
}

TEST(DatabaseConnectionFailureTest, UnreadableFileFailsAndIsTriedAgainOnNextUse) {
    struct Case {
        const char* name;
        std::string content;  // written as the file before the first use
    };
    const qv::test::ScratchDirectory scratch;
    const std::string other_key = scratch / "other.db";
    ASSERT_EQ(0, qv::test::run_peer({"sqlcipher", other_key},
                                    key_pragma("another passphrase") + "CREATE TABLE t (x);\n")
                     .exit_code);
    const Case cases[] = {
        {"junk", std::string(4096, 'j')},
        {"another key", read_file(other_key)},
    };
    const std::string message = "Sql connection was opened but unable to migrate database.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv::test::ScratchDirectory folder;
        write_file(folder / kDatabaseFileName, c.content);
        sqlite3pp::database database;
        DatabaseConnection connection(&database, folder.path().string());

        const std::size_t logged =
            count(qv::test::CapturedLog::instance().lines(), "200 " + message);
        try {
            connection.get();
            FAIL() << "opened";
        } catch (const SqlConnectException& error) {
            EXPECT_EQ("26", message_of(error));
        }
        EXPECT_EQ(logged + 1, count(qv::test::CapturedLog::instance().lines(), "200 " + message));
        EXPECT_FALSE(database.is_open());

        std::filesystem::remove(folder / kDatabaseFileName);
        EXPECT_EQ(SQLITE_OK, connection.get()->execute("CREATE TABLE t (x)"));
    }
}

TEST(DatabaseConnectionFailureTest, MissingFolderFailsWithTheResultCode) {
    sqlite3pp::database database;
    DatabaseConnection connection(&database, "/nonexistent/folder");
    try {
        connection.get();
        FAIL() << "opened";
    } catch (const SqlConnectException& error) {
        EXPECT_EQ(std::to_string(SQLITE_CANTOPEN), message_of(error));
        EXPECT_TRUE(qv::test::describes(
            error, {"sqlite3_open", "unable to open database file", "/nonexistent/folder"}));
    }
    EXPECT_FALSE(database.is_open());
}

}  // namespace
}  // namespace qv::database::test
