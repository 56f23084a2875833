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
#include <functional>
#include <utility>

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

// A link at the name of the database or of its journal would have the
// database's content and modes go to whatever file it names.
TEST(DatabaseConnectionFailureTest, ALinkAtTheDatabaseOrItsJournalIsRefused) {
    namespace fs = std::filesystem;
    struct Case {
        const char* link;    // beside the database's name
        const char* target;  // in the scratch folder
        bool target_exists;
    };
    const Case cases[] = {
        {"", "victim", true},
        {"", "made-through-the-link", false},
        {"-journal", "victim", true},
        {"-wal", "victim", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kDatabaseFileName) + c.link + " -> " + c.target);
        const qv::test::ScratchDirectory folder;
        const fs::path target = folder / c.target;
        if (c.target_exists) {
            write_file(target, "victim's");
            fs::permissions(target, fs::perms(0644));
        }
        const std::string link = folder / (std::string(kDatabaseFileName) + c.link);
        fs::create_symlink(target, link);
        sqlite3pp::database database;
        DatabaseConnection connection(&database, folder.path().string());
        try {
            connection.get();
            FAIL() << "opened";
        } catch (const SqlConnectException& error) {
            EXPECT_EQ(message_of(error),
                      link + " is a symbolic link; the database is not opened through one");
        }
        EXPECT_FALSE(database.is_open());
        if (c.target_exists) {
            EXPECT_EQ(read_file(target), "victim's");
            EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
        fs::remove(link);
        EXPECT_EQ(SQLITE_OK, connection.get()->execute("CREATE TABLE t (x)"));
    }
}

// SQLite's own VFS with a step of the test run at a chosen moment of its
// opening of the main database file: the other side of a race, on time.
class RacingVfs {
public:
    struct Steps {
        std::function<void()> before_resolving;  // before SQLite resolves the name
        std::function<void()> before_opening;    // between resolving and opening
        std::function<void()> after_opening;
    };

    explicit RacingVfs(Steps steps) : steps_(std::move(steps)) {
        system_ = sqlite3_vfs_find(nullptr);
        vfs_ = *system_;
        vfs_.zName = "racing";
        vfs_.pNext = nullptr;
        vfs_.xFullPathname = &full_pathname;
        vfs_.xOpen = &open;
        current_ = this;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~RacingVfs() {
        sqlite3_vfs_unregister(&vfs_);
        current_ = nullptr;
    }
    RacingVfs(const RacingVfs&) = delete;
    RacingVfs& operator=(const RacingVfs&) = delete;

private:
    static void run_once(std::function<void()>& step) {
        if (auto taken = std::exchange(step, nullptr)) {
            taken();
        }
    }
    static int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
        run_once(current_->steps_.before_resolving);
        return current_->system_->xFullPathname(current_->system_, name, size, out);
    }
    static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
        const bool main_database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
        if (main_database) {
            run_once(current_->steps_.before_opening);
        }
        const int result =
            current_->system_->xOpen(current_->system_, name, file, flags, out_flags);
        if (main_database) {
            run_once(current_->steps_.after_opening);
        }
        return result;
    }

    static inline RacingVfs* current_ = nullptr;
    Steps steps_;
    sqlite3_vfs* system_ = nullptr;
    sqlite3_vfs vfs_{};
};

// A link put at the database's name after it was checked, while SQLite opens
// it, is caught whenever it comes: before SQLite resolves the name, or between
// that and the opening, even when the file is put back right after.
TEST(DatabaseConnectionFailureTest, ALinkPutInPlaceWhileSqliteOpensIsRefused) {
    namespace fs = std::filesystem;
    const qv::test::ScratchDirectory folder;
    const std::string file = folder / kDatabaseFileName;
    const std::string victim = folder / "victim";
    // Empty: SQLite would take it for a new database and open it without a word.
    write_file(victim, "");
    fs::permissions(victim, fs::perms(0644));
    const auto put_link = [&] {
        fs::rename(file, file + ".checked");
        fs::create_symlink(victim, file);
    };
    const auto put_back = [&] {
        fs::remove(file);
        fs::rename(file + ".checked", file);
    };
    struct Case {
        const char* name;
        RacingVfs::Steps steps;
        std::string message;
    };
    const Case cases[] = {
        {"before resolving",
         {put_link, nullptr, nullptr},
         file + " is a symbolic link; the database is not opened through one"},
        {"between resolving and opening",
         {nullptr, put_link, put_back},
         std::to_string(SQLITE_CANTOPEN)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        sqlite3pp::database database;
        DatabaseConnection connection(&database, folder.path().string());
        {
            const RacingVfs racing(c.steps);
            try {
                connection.get();
                FAIL() << "opened";
            } catch (const SqlConnectException& error) {
                EXPECT_EQ(message_of(error), c.message);
            }
        }
        EXPECT_FALSE(database.is_open());
        EXPECT_EQ(read_file(victim), "");
        EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0644));
    }
}

}  // namespace
}  // namespace qv::database::test
