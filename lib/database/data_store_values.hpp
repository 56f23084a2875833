#pragma once
// Single values in the data store: the value of a path is the one child of the
// path's last node. Path texts separate their elements with "/".

#include "database/data_store.hpp"

#include <optional>
#include <string>

namespace qv::database {

// Adds the path's missing levels and the value, or replaces the one value there.
// Throws qv::ParameterException when the path's node has more than one child.
void StoreValue(DatabaseConnection& connection, const Path& path, const std::string& value);
void StoreValue(DatabaseConnection& connection, const std::string& path, const std::string& value);

// The content of the first entity Get finds; none when the path names nothing.
std::optional<std::string> GetValue(DatabaseConnection& connection, const Path& path);
std::optional<std::string> GetValue(DatabaseConnection& connection, const std::string& path);

// "1" reads as true, "0" as false; anything else, or nothing, as none.
std::optional<bool> GetBoolValue(DatabaseConnection& connection, const std::string& path);
void StoreBoolValue(DatabaseConnection& connection, const std::string& path, bool value);

void DeleteValue(DatabaseConnection& connection, const std::string& path);

// The elements of a path text, split at every "/" (so "a//b" has an empty element).
Path split_path(const std::string& path);

}  // namespace qv::database
