#pragma once
// The tables and triggers of the data store. Every statement is idempotent, so the
// schema is ensured on every start.

#include "database/database_connection.hpp"

namespace qv::database {

class DatabaseSchema {
public:
    explicit DatabaseSchema(DatabaseConnection& connection) : connection_(&connection) {}

    // Each step throws SqlQueryException (no message) at its first failing
    // statement; the later steps do not run.
    void EnsureSchema();
    void EnsureDatabaseInformation();
    void EnsureDataStoreLock();
    void EnsureDataStoreClosure();
    void EnsureDataStore();

private:
    void execute(const char* sql);

    DatabaseConnection* connection_;
};

}  // namespace qv::database
