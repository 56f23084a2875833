#include "database/database_connection.hpp"

#include "core/log.hpp"
#include "database/errors.hpp"
#include "database/passphrase.hpp"
#include "platform/files.hpp"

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

// The file and whatever SQLite keeps beside it. SQLite creates a new database
// file with a mode of its own (0644 less the umask) and gives its journal the
// mode of the database file; a file made private beforehand keeps both private.
void make_files_private(const std::string& file_name) {
    std::error_code ignored;
    // When this fails, opening fails the same way and reports it.
    platform::create_private_file(file_name, ignored);
    for (const char* companion : {"-journal", "-wal", "-shm"}) {
        platform::tighten_private_file(file_name + companion, ignored);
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
    make_files_private(file_name);
    const int connected = database_->connect(file_name.c_str());
    if (connected != SQLITE_OK) {
        fail_to_connect(*database_, connected, "sqlite3_open", file_name);
    }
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
    close_on_failure.dismiss();
}

}  // namespace qv::database
