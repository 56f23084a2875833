/*
 * Wraps SQLite handles in owning objects. database owns the connection; a statement owns a
 * prepared handle and refers back to its database; query steps that statement through an input
 * iterator; and transaction issues BEGIN and ends it with a single COMMIT or ROLLBACK. Calls that
 * can return a result code pass SQLite's code back. Constructors and the row iterator cannot
 * return one, so they throw database_error instead.
 */
#include "database/sqlite3pp.hpp"

#include <cstring>

namespace sqlite3pp {

database::database(const char* file_name) {
    // A null name builds a database with no connection, ready for connect.
    if (file_name != nullptr && connect(file_name) != SQLITE_OK) {
        throw database_error("can't connect database");
    }
}

int database::connect(const char* file_name) {
    // An earlier handle is closed first, and the result of that close is dropped.
    disconnect();
    sqlite3* opened = nullptr;
    const int result = sqlite3_open(file_name, &opened);
    // SQLite hands out a handle even when opening fails; it carries the error text.
    handle_.reset(opened);
    return result;
}

int database::disconnect() {
    if (!handle_) {
        return SQLITE_OK;
    }
    // release hands the pointer over, so the unique_ptr's deleter does not close it a second time.
    return sqlite3_close_v2(handle_.release());
}

int database::execute(const char* sql) {
    // There is no callback and no error-text out-parameter; callers read error_message or the
    // handle instead.
    return sqlite3_exec(handle_.get(), sql, nullptr, nullptr, nullptr);
}

std::int64_t database::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(handle_.get());
}

const char* database::error_message() const {
    return sqlite3_errmsg(handle_.get());
}

statement::statement(database& db, const char* sql) : db_(db) {
    // A null sql leaves the statement unprepared, for a later prepare call.
    if (sql != nullptr && prepare(sql) != SQLITE_OK) {
        throw database_error(db_.error_message());
    }
}

statement::~statement() {
    finalize();
}

int statement::prepare(const char* sql) {
    // If the old statement fails to finalize, the new one is not prepared; handle_ is null either
    // way.
    const int finalized = finalize();
    if (finalized != SQLITE_OK) {
        return finalized;
    }
    // tail_ is set to the text after the first statement, so only the first statement of sql is
    // compiled.
    return sqlite3_prepare_v2(db_.handle(), sql, static_cast<int>(std::strlen(sql)), &handle_,
                              &tail_);
}

int statement::finalize() {
    int result = SQLITE_OK;
    if (handle_ != nullptr) {
        result = sqlite3_finalize(handle_);
        // Clearing the handle makes a second finalize, or the destructor after an explicit
        // finalize, do nothing.
        handle_ = nullptr;
    }
    tail_ = nullptr;
    return result;
}

int statement::bind(const char* name, const std::string& value) {
    // An unknown name gives index 0, and binding at index 0 fails with SQLITE_RANGE.
    const int index = sqlite3_bind_parameter_index(handle_, name);
    // The 64-bit length: a text too long for SQLite is refused (SQLITE_TOOBIG)
    // instead of its length wrapping into a negative int, which would make SQLite
    // read only up to the first NUL.
    return sqlite3_bind_text64(handle_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
}

int statement::bind(const char* name, std::int64_t value) {
    const int index = sqlite3_bind_parameter_index(handle_, name);
    return sqlite3_bind_int64(handle_, index, value);
}

int statement::step() {
    return sqlite3_step(handle_);
}

int command::execute() {
    const int result = step();
    // SQLITE_ROW is returned unchanged as well, so a command that yields rows reports a non-zero
    // result.
    return result == SQLITE_DONE ? SQLITE_OK : result;
}

std::string query::rows::get_string(int column) const {
    const char* text = get_text(column);
    return text == nullptr ? std::string() : std::string(text);
}

const char* query::rows::get_text(int column) const {
    return reinterpret_cast<const char*>(sqlite3_column_text(handle_, column));
}

int query::rows::get_int(int column) const {
    return sqlite3_column_int(handle_, column);
}

std::int64_t query::rows::get_int64(int column) const {
    return sqlite3_column_int64(handle_, column);
}

int query::rows::column_bytes(int column) const {
    return sqlite3_column_bytes(handle_, column);
}

query::query_iterator::query_iterator(query* owner) : owner_(owner) {
    // The constructor steps once, so begin() already stands on the first row. With no rows it
    // equals end(), whose result_ is also SQLITE_DONE.
    ++*this;
}

query::query_iterator& query::query_iterator::operator++() {
    result_ = owner_->step();
    // Any other result, SQLITE_BUSY for example, throws with the connection's message.
    if (result_ != SQLITE_ROW && result_ != SQLITE_DONE) {
        throw database_error(owner_->db_.error_message());
    }
    return *this;
}

transaction::transaction(database& db, bool commit_on_destruction, bool reserve)
    : db_(&db), commit_on_destruction_(commit_on_destruction) {
    // BEGIN IMMEDIATE takes the write lock at once, so a conflict with another writer fails here
    // instead of at the first write.
    if (db.execute(reserve ? "BEGIN IMMEDIATE" : "BEGIN") != SQLITE_OK) {
        throw database_error(db.error_message());
    }
}

transaction::~transaction() {
    if (db_ != nullptr) {
        // The result of the destructor's COMMIT or ROLLBACK is dropped.
        commit_on_destruction_ ? commit() : rollback();
    }
}

int transaction::commit() {
    database* db = db_;
    // db_ is cleared before COMMIT runs, so the destructor does nothing after an explicit commit,
    // whether the commit succeeded or not.
    db_ = nullptr;
    const int result = db->execute("COMMIT");
    // An autocommit flag of 0 means SQLite still has the transaction open after the failed COMMIT.
    if (result != SQLITE_OK && sqlite3_get_autocommit(db->handle()) == 0) {
        db->execute("ROLLBACK");
    }
    return result;
}

int transaction::rollback() {
    database* db = db_;
    // As in commit, the guard is spent before the statement runs.
    db_ = nullptr;
    return db->execute("ROLLBACK");
}

}  // namespace sqlite3pp
