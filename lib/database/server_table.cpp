#include "database/server_table.hpp"

#include "core/encoding.hpp"
#include "core/host_name.hpp"
#include "database/errors.hpp"

#include <string_view>

namespace qv::database {

namespace {

void bind_host_and_key(sqlite3pp::statement& statement, const std::string& host,
                       const std::string& key) {
    if (statement.bind(":host", server_domain(host)) != SQLITE_OK ||
        statement.bind(":key", key) != SQLITE_OK) {
        QV_THROW(SqlParameterException);
    }
}

}  // namespace

void server_create_table(DatabaseConnection& connection) {
    if (connection.get()->execute("CREATE TABLE IF NOT EXISTS servers (host TEXT, key TEXT, "
                                  "value TEXT, UNIQUE(host, key))") != SQLITE_OK) {
        QV_THROW(SqlQueryException);
    }
}

boost::optional<std::string> server_get_string(DatabaseConnection& connection,
                                               const std::string& host, const std::string& key) {
    sqlite3pp::query select(*connection.get());
    if (select.prepare("SELECT (value) FROM servers WHERE host IS :host AND key IS :key") !=
        SQLITE_OK) {
        QV_THROW(SqlQueryException);
    }
    bind_host_and_key(select, host, key);
    auto row = select.begin();
    if (row == select.end()) {
        return boost::none;
    }
    const char* text = (*row).get_text(0);
    if (text == nullptr) {
        return boost::none;
    }
    return std::string(text, static_cast<std::size_t>((*row).column_bytes(0)));
}

void server_put_string(DatabaseConnection& connection, const std::string& host,
                       const std::string& key, const std::string& value) {
    sqlite3pp::command insert(*connection.get());
    if (insert.prepare("INSERT OR REPLACE INTO servers (host, key, value) VALUES (:host, :key, "
                       ":value)") != SQLITE_OK) {
        QV_THROW(SqlQueryException);
    }
    bind_host_and_key(insert, host, key);
    if (insert.bind(":value", value) != SQLITE_OK) {
        QV_THROW(SqlParameterException);
    }
    if (insert.execute() != SQLITE_OK) {
        QV_THROW(SqlQueryException);
    }
}

void server_put_bytes(DatabaseConnection& connection, const std::string& host,
                      const std::string& key, const unsigned char* bytes, int length) {
    server_put_string(connection, host, key, qv::hex_encode(bytes, length));
}

}  // namespace qv::database
