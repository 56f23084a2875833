#include "database/data_store.hpp"

#include "database/errors.hpp"

#include <boost/make_shared.hpp>

#include <map>
#include <stdexcept>

namespace qv::database {

namespace {

// The nodes a path names. A node's stored path is built upward along the parent
// column, so its elements run from the top-level node down whatever plan SQLite
// picks (an aggregate over the closure rows joins them in scan order); the stored
// path is then matched with LIKE against the path's pattern.
const std::string kPathCandidates =
    "WITH RECURSIVE upward(candidate, next, stored_path) AS ("
    "SELECT ROWID, parent, content FROM data_store WHERE content = :lastContent "
    "UNION ALL "
    "SELECT upward.candidate, ds.parent, ds.content || ',' || upward.stored_path "
    "FROM upward JOIN data_store ds ON (ds.ROWID = upward.next)), "
    "candidates(id) AS (SELECT candidate FROM upward "
    "WHERE next = 0 AND stored_path LIKE :matPath) ";

// Each target (a candidate and its direct children) with all its ancestors.
const std::string kGetStatement =
    std::string(kPathCandidates)
        .append(
            "SELECT DISTINCT ds.ROWID, ds.parent, ds.content, dsc.depth FROM data_store ds "
            "JOIN data_store_closure dsc ON (ds.ROWID = dsc.parent) "
            "WHERE dsc.child IN (SELECT target.ROWID FROM data_store target, candidates "
            "WHERE target.parent = candidates.id OR target.ROWID = candidates.id) "
            "ORDER BY ds.ROWID, dsc.depth DESC");

const std::string kDeleteStatement =
    std::string(kPathCandidates)
        .append(
            "DELETE FROM data_store WHERE ROWID IN (SELECT child FROM data_store_closure "
            "WHERE parent IN (SELECT id FROM candidates))");

const std::string& last_content(const Path& path) {
    if (path.empty()) {
        throw std::out_of_range("invalid vector<T> subscript");
    }
    return path.back();
}

// The elements joined by ",", an empty element becoming the LIKE wildcard.
std::string materialized_path(const Path& path) {
    std::string pattern;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0) {
            pattern += ',';
        }
        if (path[i].empty()) {
            pattern += '%';
        } else {
            pattern += path[i];
        }
    }
    return pattern;
}

// Each failure keeps its result code as the message and says which call failed
// on which file with SQLite's own words.
template <class Error>
void check(int result, sqlite3pp::database& database, const char* call) {
    check_sqlite<Error>(result, database.handle(), call, qv::ErrorMessage(std::to_string(result)));
}

void check_prepared(int result, sqlite3pp::database& database) {
    check<SqlQueryException>(result, database, "sqlite3_prepare_v2");
}

void check_bound(int result, sqlite3pp::database& database) {
    check<SqlParameterException>(result, database, "sqlite3_bind");
}

void check_executed(int result, sqlite3pp::database& database) {
    check<SqlQueryException>(result, database, "sqlite3_step");
}

}  // namespace

std::int64_t DataStore::AddOrUpdate(const Entity& entity) {
    const std::int64_t parent_id = entity.GetParent() ? AddOrUpdate(*entity.GetParent()) : 0;
    const std::string content = entity.GetContent();
    if (content.empty()) {
        QV_THROW(qv::ParameterException, "empty content");
    }
    if (entity.GetId() != 0) {
        update_content(entity.GetId(), content);
        return entity.GetId();
    }
    return insert_or_find(parent_id, content);
}

void DataStore::AddOrUpdate(const std::vector<Entity>& entities) {
    sqlite3pp::database& database = *connection_->get();
    sqlite3pp::transaction transaction(database);
    for (const Entity& entity : entities) {
        AddOrUpdate(entity);
    }
    const int committed = transaction.commit();
    check<SqlQueryException>(committed, database, "COMMIT");
}

std::int64_t DataStore::insert_or_find(std::int64_t parent_id, const std::string& content) {
    sqlite3pp::database& database = *connection_->get();
    {
        sqlite3pp::query find(database);
        check_prepared(
            find.prepare(
                "SELECT ROWID FROM data_store WHERE parent = :parent AND content = :content"),
            database);
        check_bound(find.bind(":parent", parent_id), database);
        check_bound(find.bind(":content", content), database);
        auto row = find.begin();
        if (row != find.end()) {
            return (*row).get_int64(0);
        }
    }
    sqlite3pp::command insert(database);
    check_prepared(
        insert.prepare("INSERT INTO data_store (parent, content) VALUES (:parent, :content)"),
        database);
    check_bound(insert.bind(":parent", parent_id), database);
    check_bound(insert.bind(":content", content), database);
    check_executed(insert.execute(), database);
    return database.last_insert_rowid();
}

void DataStore::update_content(std::int64_t row_id, const std::string& content) {
    sqlite3pp::database& database = *connection_->get();
    sqlite3pp::command update(database);
    check_prepared(update.prepare("UPDATE data_store SET content = :content WHERE ROWID = :id"),
                   database);
    check_bound(update.bind(":content", content), database);
    check_bound(update.bind(":id", row_id), database);
    check_executed(update.execute(), database);
}

std::vector<Entity> DataStore::Get(const Path& path) {
    const std::string& last = last_content(path);
    sqlite3pp::database& database = *connection_->get();
    sqlite3pp::query get(database);
    check_prepared(get.prepare(kGetStatement.c_str()), database);
    check_bound(get.bind(":lastContent", last), database);
    check_bound(get.bind(":matPath", materialized_path(path)), database);

    // Rows come by row id, ancestors of a target before the target (a parent's
    // row id is always smaller than its children's), so every parent is in the
    // map by the time a child needs it.
    std::map<std::int64_t, boost::shared_ptr<Entity>> ancestors;
    std::vector<Entity> result;
    for (const sqlite3pp::query::rows row : get) {
        const std::int64_t row_id = row.get_int64(0);
        const auto parent = ancestors.find(row.get_int64(1));
        const int depth = row.get_int(3);
        auto entity = boost::make_shared<Entity>(
            row_id, parent == ancestors.end() ? nullptr : parent->second, row.get_string(2), depth);
        if (depth != 0) {
            ancestors[row_id] = entity;
        } else if (ancestors.find(row_id) == ancestors.end()) {
            result.push_back(*entity);
        }
    }
    return result;
}

void DataStore::Delete(const Path& path) {
    const std::string& last = last_content(path);
    sqlite3pp::database& database = *connection_->get();
    sqlite3pp::command remove(database);
    check_prepared(remove.prepare(kDeleteStatement.c_str()), database);
    check_bound(remove.bind(":lastContent", last), database);
    check_bound(remove.bind(":matPath", materialized_path(path)), database);
    check_executed(remove.execute(), database);
}

}  // namespace qv::database
