#pragma once
// A real encrypted database in a scratch folder, with the schema and the servers
// table in place; it can be closed and opened again to show what was persisted.

#include "database/database_connection.hpp"
#include "database/database_schema.hpp"
#include "database/server_table.hpp"
#include "support/scratch_directory.hpp"

#include <memory>

namespace qv::test {

class ScratchDatabase {
public:
    ScratchDatabase() { open(); }

    qv::database::DatabaseConnection& connection() { return *connection_; }

    // Closes the file and opens it again with a new connection, as a new run would.
    void reopen() {
        connection_.reset();
        database_.reset();
        open();
    }

private:
    void open() {
        database_ = std::make_unique<sqlite3pp::database>();
        connection_ = std::make_unique<qv::database::DatabaseConnection>(database_.get(),
                                                                         folder_.path().string());
        qv::database::DatabaseSchema(*connection_).EnsureSchema();
        qv::database::server_create_table(*connection_);
    }

    ScratchDirectory folder_;
    std::unique_ptr<sqlite3pp::database> database_;
    std::unique_ptr<qv::database::DatabaseConnection> connection_;
};

}  // namespace qv::test
