/*
 * Keeps string values in a servers table keyed by a host's domain and a key. Each call prepares
 * its own statement on the connection and binds its parameters by name. A failing prepare or step
 * throws SqlQueryException, and a failing bind throws SqlParameterException, each naming the
 * SQLite call. The UNIQUE pair means at most one row per pair exists, which lets INSERT OR REPLACE
 * overwrite a value in place.
 */
#include "database/server_table.hpp"

#include "core/encoding.hpp"
#include "core/host_name.hpp"
#include "database/errors.hpp"

#include <string_view>

namespace qv::database {

namespace {

// The fixed errors of the table carry no message; what failed is told beside it.
template <class Error>
void check(int result, sqlite3pp::database& database, const char* call) {
    check_sqlite<Error>(result, database.handle(), call);
}

void bind_host_and_key(sqlite3pp::statement& statement, sqlite3pp::database& database,
                       const std::string& host, const std::string& key) {
    // The host is reduced to its domain before binding, so put and get map every host of one
    // service to the same row. A failing :host bind skips the :key bind, and whichever bind failed
    // is the one reported.
    int result = statement.bind(":host", server_domain(host));
    if (result == SQLITE_OK) {
        result = statement.bind(":key", key);
    }
    check<SqlParameterException>(result, database, "sqlite3_bind");
}

}  // namespace

void server_create_table(DatabaseConnection& connection) {
    sqlite3pp::database& database = *connection.get();
    check<SqlQueryException>(database.execute("CREATE TABLE IF NOT EXISTS servers (host TEXT, "
                                              "key TEXT, value TEXT, UNIQUE(host, key))"),
                             database, "sqlite3_exec");
}

std::optional<std::string> server_get_string(DatabaseConnection& connection,
                                             const std::string& host, const std::string& key) {
    sqlite3pp::database& database = *connection.get();
    sqlite3pp::query select(database);
    check<SqlQueryException>(
        select.prepare("SELECT (value) FROM servers WHERE host IS :host AND key IS :key"), database,
        "sqlite3_prepare_v2");
    bind_host_and_key(select, database, host, key);
    // Only the first row is read; the UNIQUE pair allows no second one.
    auto row = select.begin();
    if (row == select.end()) {
        return std::nullopt;
    }
    // get_text is null for a NULL value, which is reported as absent, the same as a missing row.
    const char* text = (*row).get_text(0);
    if (text == nullptr) {
        return std::nullopt;
    }
    // The length comes from column_bytes, read after the text as SQLite requires, so a value
    // containing a NUL is returned whole.
    return std::string(text, static_cast<std::size_t>((*row).column_bytes(0)));
}

void server_put_string(DatabaseConnection& connection, const std::string& host,
                       const std::string& key, const std::string& value) {
    sqlite3pp::database& database = *connection.get();
    sqlite3pp::command insert(database);
    check<SqlQueryException>(insert.prepare("INSERT OR REPLACE INTO servers (host, key, value) "
                                            "VALUES (:host, :key, :value)"),
                             database, "sqlite3_prepare_v2");
    bind_host_and_key(insert, database, host, key);
    check<SqlParameterException>(insert.bind(":value", value), database, "sqlite3_bind");
    // execute turns SQLITE_DONE into SQLITE_OK, so any other step result, SQLITE_BUSY for one,
    // throws.
    check<SqlQueryException>(insert.execute(), database, "sqlite3_step");
}

void server_put_bytes(DatabaseConnection& connection, const std::string& host,
                      const std::string& key, const unsigned char* bytes, int length) {
    // The hex text goes through server_put_string, so it lands in the same row layout as any other
    // string value.
    server_put_string(connection, host, key, qv::hex_encode(bytes, length));
}

}  // namespace qv::database
