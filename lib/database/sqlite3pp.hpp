#pragma once
// A thin object layer over the SQLite calls: a connection, prepared statements
// with named parameters, row iteration and a transaction guard. Functions that
// mirror a SQLite call return its result code; the callers decide what a failure
// means.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

namespace sqlite3pp {

class database_error : public std::runtime_error {
public:
    explicit database_error(const std::string& text) : std::runtime_error(text) {}
};

class database {
public:
    // Connects when a name is given; a failure throws database_error
    // "can't connect database".
    explicit database(const char* file_name = nullptr);
    database(const database&) = delete;
    database& operator=(const database&) = delete;

    // Closes any open handle, then opens (creating when missing) for reading and writing.
    int connect(const char* file_name);
    // Closes the handle; SQLite keeps it until statements still prepared on it are finalized.
    int disconnect();

    int execute(const char* sql);
    std::int64_t last_insert_rowid() const;
    bool is_open() const { return handle_ != nullptr; }
    // SQLite's text for the last failure on this connection.
    const char* error_message() const;
    sqlite3* handle() const { return handle_.get(); }

private:
    // close_v2 defers the close until the last statement is finalized instead of
    // failing and leaking the handle.
    struct Closer {
        void operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }
    };
    std::unique_ptr<sqlite3, Closer> handle_;
};

class statement {
public:
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    // Finalizes a statement already held first and returns that result if it failed.
    int prepare(const char* sql);
    int finalize();

    // A name the statement does not contain gives a non-zero result.
    int bind(const char* name, const std::string& value);
    int bind(const char* name, std::int64_t value);

protected:
    // Prepares `sql` when given; a failure throws database_error with SQLite's text.
    statement(database& db, const char* sql);
    ~statement();

    int step();

    database& db_;
    sqlite3_stmt* handle_ = nullptr;
    const char* tail_ = nullptr;
};

// A statement that is executed for its effect.
class command : public statement {
public:
    explicit command(database& db, const char* sql = nullptr) : statement(db, sql) {}

    // One step; "done" is reported as 0, anything else unchanged.
    int execute();
};

// A statement whose rows are read.
class query : public statement {
public:
    class rows {
    public:
        explicit rows(sqlite3_stmt* handle) : handle_(handle) {}

        // The column's text up to its first NUL; "" for NULL.
        std::string get_string(int column) const;
        // Null for a NULL column.
        const char* get_text(int column) const;
        int get_int(int column) const;
        std::int64_t get_int64(int column) const;
        int column_bytes(int column) const;

    private:
        sqlite3_stmt* handle_;
    };

    class query_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = rows;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = rows;

        query_iterator() = default;  // the end
        explicit query_iterator(query* owner);

        // A step that gives neither a row nor "done" throws database_error.
        query_iterator& operator++();
        rows operator*() const { return rows(owner_->handle_); }
        // Iterators compare by the result of their last step.
        bool operator==(const query_iterator& other) const { return result_ == other.result_; }

    private:
        query* owner_ = nullptr;
        int result_ = SQLITE_DONE;
    };

    using iterator = query_iterator;

    explicit query(database& db, const char* sql = nullptr) : statement(db, sql) {}

    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }
};

// Begins on construction; the destructor rolls back (or commits, when asked)
// unless commit() or rollback() ran.
class transaction {
public:
    // A BEGIN that fails throws database_error and leaves nothing to end: rolling
    // back then could end a transaction that belongs to someone else.
    explicit transaction(database& db, bool commit_on_destruction = false, bool reserve = false);
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;
    ~transaction();

    // A COMMIT that fails (a reader still holds the file, say) leaves SQLite's
    // transaction open, and every later write would join it and be lost at
    // exit; it is rolled back, and the COMMIT's result is returned.
    int commit();
    int rollback();

private:
    database* db_;
    bool commit_on_destruction_;
};

}  // namespace sqlite3pp
