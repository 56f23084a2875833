/*
 * Stores and reads one value per path on top of DataStore. A lookup runs Get, and a store writes
 * through the transactional AddOrUpdate. The boolean and text-path forms convert their arguments
 * and call the Path forms.
 */
#include "database/data_store_values.hpp"

#include "core/encoding.hpp"
#include "core/exception.hpp"

namespace qv::database {

Path split_path(const std::string& path) {
    return qv::split_string(path, '/');
}

void StoreValue(DatabaseConnection& connection, const Path& path, const std::string& value) {
    DataStore store(connection);
    std::vector<Entity> found = store.Get(path);
    // More than one entity found means there is no single value to replace, so nothing is written.
    if (found.size() > 1) {
        QV_THROW(qv::ParameterException, "The entitity already has more than one child entity");
    }
    if (found.empty()) {
        // The levels that exist already are found again by parent and content.
        found.emplace_back(make_entity_chain(path), value);
    } else {
        // The entity keeps the row id Get gave it, so AddOrUpdate changes that row in place.
        found.front().SetContent(value);
    }
    // The one-element vector goes through the transactional overload, so the new levels and the
    // value are committed together.
    store.AddOrUpdate(found);
}

void StoreValue(DatabaseConnection& connection, const std::string& path, const std::string& value) {
    StoreValue(connection, split_path(path), value);
}

std::optional<std::string> GetValue(DatabaseConnection& connection, const Path& path) {
    const std::vector<Entity> found = DataStore(connection).Get(path);
    if (found.empty()) {
        return std::nullopt;
    }
    // When several entities are found, the one first in row order wins.
    return found.front().GetContent();
}

std::optional<std::string> GetValue(DatabaseConnection& connection, const std::string& path) {
    return GetValue(connection, split_path(path));
}

std::optional<bool> GetBoolValue(DatabaseConnection& connection, const std::string& path) {
    const std::optional<std::string> value = GetValue(connection, path);
    // An empty optional compares unequal to both texts, so a missing value falls through to none.
    if (value == std::string("1")) {
        return true;
    }
    if (value == std::string("0")) {
        return false;
    }
    return std::nullopt;
}

void StoreBoolValue(DatabaseConnection& connection, const std::string& path, bool value) {
    StoreValue(connection, path, value ? "1" : "0");
}

void DeleteValue(DatabaseConnection& connection, const std::string& path) {
    // This removes the path's node together with its whole subtree, not only its value.
    DataStore(connection).Delete(split_path(path));
}

}  // namespace qv::database
