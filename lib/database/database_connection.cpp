#include "database/database_connection.hpp"

#include "core/log.hpp"
#include "database/errors.hpp"
#include "database/passphrase.hpp"
#include "platform/system/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <system_error>

namespace qv::database {

namespace {

const char* const kProbe = "SELECT count(*) FROM sqlite_master";

qv::crypto::SecureString make_key_statement() {
    const qv::crypto::SecureString passphrase = build_passphrase();
    // Built in one buffer, so that no growing copy of the passphrase is left behind.
    qv::crypto::SecureString statement;
    statement.reserve(passphrase.size() + 32);
    statement.append("PRAGMA key = '").append(passphrase).append("'");
    return statement;
}

[[noreturn]] void fail_to_connect(sqlite3pp::database& database, int result, const char* step,
                                  const std::string& file_name) {
    QV_THROW_WITH(SqlConnectException, qv::ErrorMessage(std::to_string(result)),
                  qv::FailedCall(step), qv::ErrorCode(result),
                  sqlite_message(database.handle(), result), qv::ErrorFile(file_name));
}

void apply_key(sqlite3pp::database& database, const qv::crypto::SecureString& key_statement,
               const std::string& file_name) {
    const int result = database.execute(key_statement.c_str());
    if (result != SQLITE_OK) {
        fail_to_connect(database, result, "PRAGMA key", file_name);
    }
}

// The migration pragma reports success even when it converts nothing; its result
// row tells: "0" when the file was migrated, "1" when it was not.
bool migrate(sqlite3pp::database& database) {
    sqlite3pp::query migration(database);
    if (migration.prepare("PRAGMA cipher_migrate") != SQLITE_OK) {
        return false;
    }
    try {
        auto row = migration.begin();
        return row != migration.end() && (*row).get_string(0) == "0";
    } catch (const sqlite3pp::database_error&) {
        return false;
    }
}

// Closes the database unless dismissed, so that a connection whose opening failed
// is tried again by the next use instead of being taken for an open one.
class CloseOnFailure {
public:
    explicit CloseOnFailure(sqlite3pp::database& database) : database_(&database) {}
    CloseOnFailure(const CloseOnFailure&) = delete;
    CloseOnFailure& operator=(const CloseOnFailure&) = delete;
    ~CloseOnFailure() {
        if (database_ != nullptr) {
            database_->disconnect();
        }
    }
    void dismiss() { database_ = nullptr; }

private:
    sqlite3pp::database* database_;
};

bool is_link(const std::string& file_name) {
    std::error_code ignored;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(file_name, ignored));
}

[[noreturn]] void refuse_link(const std::string& link) {
    QV_THROW_WITH(SqlConnectException,
                  qv::ErrorMessage(link + " is a symbolic link; the database is not opened "
                                          "through one"),
                  qv::FailedCall("open"), qv::ErrorFile(link));
}

// SQLite opens the database and its journal by name, itself. From the first
// connection on, every file it opens is opened without following a link at
// the name, so that a link put there after SQLite looked at the name is
// refused by the open itself.
int open_without_following_links(const char* file, int flags, int mode) {
    return ::open(file, flags | O_NOFOLLOW, static_cast<mode_t>(mode));
}

void make_sqlite_refuse_links() {
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        // The unix VFSes share one table of system calls; this sets it for all.
        if (vfs != nullptr && vfs->iVersion >= 3 && vfs->xSetSystemCall != nullptr) {
            vfs->xSetSystemCall(
                vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open_without_following_links));
        }
    });
}

// The file and whatever SQLite keeps beside it. SQLite creates a new database
// file with a mode of its own (0644 less the umask) and gives its journal the
// mode of the database file; a file made private beforehand keeps both private.
// A link at any of their names is refused: the database's content and modes
// would otherwise go to whatever file it names. The database file stays open,
// to compare with the file SQLite opens. An existing file keeps its mode until
// it has proven to be this program's store (tighten_store_files).
platform::UniqueFd open_store_file(const std::string& file_name) {
    std::error_code error;
    platform::UniqueFd checked = platform::open_file_created_private(file_name, error);
    // Any other failure makes opening fail the same way, and it reports it.
    if (error == std::errc::too_many_symbolic_link_levels) {
        refuse_link(file_name);
    }
    for (const char* companion : {"-journal", "-wal", "-shm"}) {
        const std::string companion_name = file_name + companion;
        if (is_link(companion_name)) {
            refuse_link(companion_name);
        }
    }
    return checked;
}

// Once the key has read the store, its files are the agent's own: those laxer
// than private (an earlier version's) are tightened before anything is written.
void tighten_store_files(const platform::UniqueFd& checked, const std::string& file_name) {
    std::error_code error;
    platform::tighten_open_file(checked.get(), error);
    for (const char* companion : {"-journal", "-wal", "-shm"}) {
        platform::tighten_private_file(file_name + companion, error);
    }
}

// SQLite resolves a link at the name before it opens the file: a link put in
// place after the check above leads it elsewhere, and only the file it opened
// tells.
void expect_the_checked_file(sqlite3* handle, const platform::UniqueFd& checked,
                             const std::string& file_name) {
    if (!checked) {
        QV_THROW_WITH(SqlConnectException,
                      qv::ErrorMessage(file_name + " could not be opened to check it"),
                      qv::FailedCall("open"), qv::ErrorFile(file_name));
    }
    const char* opened = sqlite3_db_filename(handle, "main");
    struct stat expected {};
    struct stat actual {};
    if (opened == nullptr || ::fstat(checked.get(), &expected) != 0 ||
        ::stat(opened, &actual) != 0 || expected.st_dev != actual.st_dev ||
        expected.st_ino != actual.st_ino) {
        if (is_link(file_name)) {
            refuse_link(file_name);
        }
        QV_THROW_WITH(SqlConnectException,
                      qv::ErrorMessage(file_name + " was replaced while it was opened"),
                      qv::FailedCall("sqlite3_open"), qv::ErrorFile(file_name));
    }
}

}  // namespace

DatabaseConnection::DatabaseConnection(sqlite3pp::database* database,
                                       boost::filesystem::path directory)
    : database_(database), directory_(std::move(directory)) {}

sqlite3pp::database* DatabaseConnection::get() {
    if (!database_->is_open()) {
        open_connection((directory_ / kDatabaseFileName).string());
    }
    return database_;
}

void DatabaseConnection::open_connection(const std::string& file_name) {
    CloseOnFailure close_on_failure(*database_);
    make_sqlite_refuse_links();
    const platform::UniqueFd checked = open_store_file(file_name);
    const int connected = database_->connect(file_name.c_str());
    if (connected != SQLITE_OK) {
        if (is_link(file_name)) {
            refuse_link(file_name);
        }
        fail_to_connect(*database_, connected, "sqlite3_open", file_name);
    }
    expect_the_checked_file(database_->handle(), checked, file_name);
    const qv::crypto::SecureString key_statement = make_key_statement();
    apply_key(*database_, key_statement, file_name);

    // A wrong key or a file of an older cipher version shows only on the first read.
    const int probed = database_->execute(kProbe);
    if (probed != SQLITE_OK) {
        apply_key(*database_, key_statement, file_name);
        if (!migrate(*database_)) {
            LogText(kLogError, "Sql connection was opened but unable to migrate database.");
            fail_to_connect(*database_, probed, "PRAGMA cipher_migrate", file_name);
        }
    }
    const int proven = database_->execute(kProbe);
    if (proven != SQLITE_OK) {
        LogText(kLogError, "Sql connection was opened but no session could be established");
        fail_to_connect(*database_, proven, kProbe, file_name);
    }
    tighten_store_files(checked, file_name);
    close_on_failure.dismiss();
}

}  // namespace qv::database
