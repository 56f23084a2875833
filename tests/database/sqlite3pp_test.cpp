/*
 * Exercises the sqlite3pp wrapper on an in-memory database with one text table. It covers binding
 * by name, reading columns, reporting errors, and how the transaction guard ends a transaction.
 */
#include "database/sqlite3pp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

class Sqlite3ppTest : public ::testing::Test {
protected:
    Sqlite3ppTest() : db_(":memory:") {
        EXPECT_EQ(SQLITE_OK, db_.execute("CREATE TABLE t (x TEXT)"));
    }

    // Reads the row count of t with a fresh query each time.
    int count() {
        sqlite3pp::query select(db_, "SELECT count(*) FROM t");
        return (*select.begin()).get_int(0);
    }

    sqlite3pp::database db_;
};

TEST_F(Sqlite3ppTest, CommandReportsDoneAsSuccessAndBindsByName) {
    sqlite3pp::command insert(db_, "INSERT INTO t (x) VALUES (:x)");
    EXPECT_EQ(SQLITE_OK, insert.bind(":x", std::string("a\0b", 3)));
    // Binding by a name the statement lacks returns a non-OK code instead of throwing.
    EXPECT_NE(SQLITE_OK, insert.bind(":missing", std::string("y")));
    // execute() reports a finished statement as SQLITE_OK, and the first insert gets rowid 1.
    EXPECT_EQ(SQLITE_OK, insert.execute());
    EXPECT_EQ(1, db_.last_insert_rowid());

    sqlite3pp::query select(db_, "SELECT x, NULL FROM t");
    auto row = select.begin();
    ASSERT_NE(row, select.end());
    EXPECT_EQ("a", (*row).get_string(0));  // text up to its first NUL
    // column_bytes still counts all three stored bytes.
    EXPECT_EQ(3, (*row).column_bytes(0));
    // A NULL column gives a null text pointer, not an empty string.
    EXPECT_EQ(nullptr, (*row).get_text(1));
    EXPECT_EQ(++row, select.end());
}

TEST_F(Sqlite3ppTest, BadStatementsThrowSqliteText) {
    try {
        sqlite3pp::query select(db_, "SELEKT 1");
        FAIL() << "prepared";
    } catch (const sqlite3pp::database_error& error) {
        EXPECT_NE(std::string(error.what()).find("syntax error"), std::string::npos);
    }
    // prepare() on an empty query returns the error code instead of throwing, unlike the
    // constructor above.
    sqlite3pp::query select(db_);
    EXPECT_NE(SQLITE_OK, select.prepare("SELECT * FROM nowhere"));
    EXPECT_THROW(sqlite3pp::database("/nonexistent/folder/x.db"), sqlite3pp::database_error);
}

TEST_F(Sqlite3ppTest, TransactionEndsAsAskedAndOnlyOnce) {
    {
        // Without a commit, leaving the scope rolls the insert back.
        sqlite3pp::transaction rolled_back(db_);
        db_.execute("INSERT INTO t VALUES ('gone')");
    }
    EXPECT_EQ(0, count());
    {
        sqlite3pp::transaction committed(db_, true);
        db_.execute("INSERT INTO t VALUES ('kept')");
    }
    EXPECT_EQ(1, count());
    {
        sqlite3pp::transaction transaction(db_);
        db_.execute("INSERT INTO t VALUES ('kept')");
        EXPECT_EQ(SQLITE_OK, transaction.commit());
        // After commit the destructor must not end a transaction begun later.
        EXPECT_EQ(SQLITE_OK, db_.execute("BEGIN"));
    }
    EXPECT_EQ(0, sqlite3_get_autocommit(db_.handle()));
    EXPECT_EQ(SQLITE_OK, db_.execute("COMMIT"));
    EXPECT_EQ(2, count());
}

TEST_F(Sqlite3ppTest, FailedBeginThrowsAndLeavesTheOpenTransactionAlone) {
    ASSERT_EQ(SQLITE_OK, db_.execute("BEGIN"));
    db_.execute("INSERT INTO t VALUES ('outer')");
    // SQLite refuses a BEGIN inside an open transaction. The guard throws and must not roll back
    // the outer transaction, as the autocommit flag of 0 and the later count of 1 show.
    EXPECT_THROW(sqlite3pp::transaction nested(db_), sqlite3pp::database_error);
    EXPECT_EQ(0, sqlite3_get_autocommit(db_.handle()));
    EXPECT_EQ(SQLITE_OK, db_.execute("COMMIT"));
    EXPECT_EQ(1, count());
}

}  // namespace
