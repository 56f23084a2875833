#pragma once
// The one connection to the encrypted database file, opened, keyed and proven on
// first use.

#include "database/sqlite3pp.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <string>

namespace qv::database {

// The database file inside the data folder.
inline constexpr const char* kDatabaseFileName = "tevrin.db";

class DatabaseConnection {
public:
    // Nothing is opened here; `database` must outlive the connection.
    DatabaseConnection(sqlite3pp::database* database, boost::filesystem::path directory);

    // The open database. The first call opens the file; a call after a failed
    // opening tries again. Throws SqlConnectException when the file cannot be
    // opened, keyed or read with the key.
    sqlite3pp::database* get();

    const boost::filesystem::path& directory() const { return directory_; }

    // Threads take turns on the connection: hold this around every use, a
    // whole transaction included (recursive, so a holder may call code that
    // takes it again). The connection itself does not take it; the proxy
    // setting's mapper does, around a whole setting.
    boost::recursive_mutex& mutex() { return mutex_; }

private:
    void open_connection(const std::string& file_name);

    sqlite3pp::database* database_;
    boost::filesystem::path directory_;
    boost::recursive_mutex mutex_;
};

}  // namespace qv::database
