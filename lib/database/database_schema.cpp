/*
 * Creates the data store's tables and triggers on the connection it was given, each through
 * execute, which runs one SQL text and throws SqlQueryException when SQLite reports a failure.
 * EnsureSchema runs the steps in a fixed order, creating the closure table before data_store,
 * whose triggers fill it. Every statement is guarded by IF NOT EXISTS or by a row count, so
 * running the whole sequence again on an existing file changes nothing.
 */
#include "database/database_schema.hpp"

#include "database/errors.hpp"

namespace qv::database {

void DatabaseSchema::EnsureSchema() {
    EnsureDatabaseInformation();
    EnsureDataStoreLock();
    EnsureDataStoreClosure();
    EnsureDataStore();
}

void DatabaseSchema::EnsureDatabaseInformation() {
    execute(
        "CREATE TABLE IF NOT EXISTS database_information (major_version INTEGER, "
        "minor_version INTEGER, build_version INTEGER, change_version INTEGER)");
    execute(
        "INSERT INTO database_information(major_version, minor_version, build_version, "
        "change_version) SELECT 1, 0, 0, 0 WHERE (SELECT COUNT(*) FROM "
        "database_information) = 0");
}

void DatabaseSchema::EnsureDataStoreLock() {
    // The primary key allows one row per path and instance pair, so a plain second insert for the
    // same pair fails.
    execute(
        "CREATE TABLE IF NOT EXISTS data_store_lock (materialized_path TEXT, instance_id "
        "TEXT, thread_id TEXT, PRIMARY KEY(materialized_path, instance_id))");
}

void DatabaseSchema::EnsureDataStoreClosure() {
    // Holds one row per ancestor and descendant pair with the distance between them, each row
    // paired with itself at depth 0; only the triggers on data_store write it.
    execute(
        "CREATE TABLE IF NOT EXISTS data_store_closure (parent INTEGER, child INTEGER, "
        "depth INTEGER)");
}

void DatabaseSchema::EnsureDataStore() {
    // The insert trigger below copies every closure row whose child is the new row's parent, one
    // level deeper, and adds the new row at depth 0: with root 1 stored as (1,1,0), inserting row
    // 2 under parent 1 adds (1,2,1) and (2,2,0).
    execute(
        "CREATE TABLE IF NOT EXISTS data_store (parent INTEGER, content BLOB, "
        "lastServerSyncDate TIMESTAMP, creationDate TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
        "lastModifiedDate TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
    // The texts of the triggers are kept as first written, tabs included: they are
    // stored in the schema of existing files.
    execute(
        "CREATE TRIGGER IF NOT EXISTS insert_data_store AFTER INSERT ON data_store\t"
        "BEGIN\t\tINSERT INTO data_store_closure(parent, child, depth)\t\t"
        "SELECT p.parent, new.ROWID, p.depth + 1\t\t\tFROM data_store_closure p\t\t"
        "WHERE p.child = new.parent\t\tUNION\t\tSELECT new.ROWID, new.ROWID, 0;\tEND");
    // Before a row is deleted, every closure row whose child lies under it, itself included, is
    // removed; only closure rows are touched here, not data_store rows.
    execute(
        "CREATE TRIGGER IF NOT EXISTS delete_data_store BEFORE DELETE ON data_store\t"
        "BEGIN\t\tDELETE FROM data_store_closure\t\tWHERE child IN\t\t\t"
        "(SELECT child FROM data_store_closure\t\t\tWHERE parent = old.ROWID);\tEND");
}

void DatabaseSchema::execute(const char* sql) {
    // Every step runs on the connection's current database, and a failure carries the call name,
    // SQLite's message and the file name.
    sqlite3pp::database& database = *connection_->get();
    check_sqlite<SqlQueryException>(database.execute(sql), database.handle(), "sqlite3_exec");
}

}  // namespace qv::database
