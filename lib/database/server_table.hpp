#pragma once
// Values kept per authentication server and key. Servers are told apart by their
// domain, so that every host of one service shares its values.

#include "database/database_connection.hpp"

#include <optional>
#include <string>

namespace qv::database {

void server_create_table(DatabaseConnection& connection);

// Absent when nothing (or NULL) is stored for the pair; a stored "" is present.
std::optional<std::string> server_get_string(DatabaseConnection& connection,
                                             const std::string& host, const std::string& key);
// Replaces what the pair held.
void server_put_string(DatabaseConnection& connection, const std::string& host,
                       const std::string& key, const std::string& value);
// Stores the bytes as lower-case hexadecimal text.
void server_put_bytes(DatabaseConnection& connection, const std::string& host,
                      const std::string& key, const unsigned char* bytes, int length);

}  // namespace qv::database
