#pragma once
// A tree of text nodes in the database, addressed by paths of strings. Each node
// is a row of data_store; data_store_closure holds one row per (ancestor,
// descendant) pair, kept by triggers, so a subtree is read or deleted in one
// statement.
//
// A path's elements before the last match the stored contents case-insensitively
// (ASCII) and may hold LIKE wildcards; an empty element matches one or more
// levels. The last element must equal the node's content.

#include "database/database_connection.hpp"
#include "database/entity.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qv::database {

using Path = std::vector<std::string>;

class DataStore {
public:
    explicit DataStore(DatabaseConnection& connection) : connection_(&connection) {}

    // Stores the entity's parent chain from the top down, each level found by
    // parent and content or inserted, then the entity itself: updated in place
    // when it carries a row id, else found or inserted. Returns its row id.
    // Runs without a transaction: parents stored before a failure stay.
    std::int64_t AddOrUpdate(const Entity& entity);
    // All in one transaction: a failure stores none of them. A BEGIN that fails
    // throws sqlite3pp::database_error; a COMMIT that fails is rolled back and
    // throws SqlQueryException with its result code.
    void AddOrUpdate(const std::vector<Entity>& entities);

    // For each node at `path`: its direct children in row order, or the node
    // itself when it has none; each with its parent chain.
    std::vector<Entity> Get(const Path& path);

    // Removes the subtree of each node at `path`, the node included.
    void Delete(const Path& path);

private:
    std::int64_t insert_or_find(std::int64_t parent_id, const std::string& content);
    void update_content(std::int64_t row_id, const std::string& content);

    DatabaseConnection* connection_;
};

}  // namespace qv::database
