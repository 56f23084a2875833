/*
 * Tests the path-based store on the DatabaseTest fixture. Storing a path writes one node row per
 * element, with the value as a last child node. It also fills a closure table with every
 * ancestor-descendant pair and its depth. The tests cover path matching, child lookup with parent
 * chains, boolean encoding, subtree deletion, refusal of empty content and empty paths, and
 * persistence across reopen. They also cover how failed BEGIN, prepare and COMMIT calls are
 * reported and left rolled back.
 */
#include "database/data_store.hpp"

#include "database/data_store_values.hpp"
#include "database/errors.hpp"
#include "support/encrypted_database.hpp"
#include "support/error_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace qv::database::test {
namespace {

using qv::test::message_of;
using DataStoreTest = DatabaseTest;
using Value = std::optional<std::string>;

// Closure rows come back in no fixed order, so both sides are sorted.
std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(DataStoreTest, StoringAValueWritesNodesAndClosureRows) {
    // Storing "x" at "a/b" makes three nodes, and the value is stored as a child of b.
    StoreValue(connection(), "a/b", "x");
    EXPECT_EQ((std::vector<std::string>{"1|0|a", "2|1|b", "3|2|x"}),
              rows("SELECT ROWID, parent, content FROM data_store ORDER BY ROWID", 3));
    // (ancestor, descendant, depth): a=1, b=2, x=3.
    EXPECT_EQ(sorted({"1|1|0", "2|2|0", "1|2|1", "3|3|0", "2|3|1", "1|3|2"}),
              sorted(rows("SELECT parent, child, depth FROM data_store_closure", 3)));
    EXPECT_EQ(Value("x"), GetValue(connection(), "a/b"));

    // Overwriting changes the content of node 3 in place, and no new node is added.
    StoreValue(connection(), "a/b", "y");
    EXPECT_EQ((std::vector<std::string>{"1|0|a", "2|1|b", "3|2|y"}),
              rows("SELECT ROWID, parent, content FROM data_store ORDER BY ROWID", 3));
    // The count is 3 rows of depth 0, 2 of depth 1 and 1 of depth 2.
    EXPECT_EQ(6u, rows("SELECT * FROM data_store_closure", 1).size());
}

TEST_F(DataStoreTest, PathsMatchAsTheStoreDefines) {
    StoreValue(connection(), "Setting/proxy/type", "1");
    StoreValue(connection(), "Setting/proxy/address", "h:1");
    // The third path puts "proxy/type" one level deeper, so matching by level can be tested.
    StoreValue(connection(), "other/deep/proxy/type", "2");
    struct Case {
        const char* path;
        Value value;
    };
    const Case cases[] = {
        {"Setting/proxy/type", Value("1")},
        {"setting/PROXY/type", Value("1")},    // case is ignored before the last element
        {"Setting/proxy/TYPE", std::nullopt},  // but the last must be equal
        {"setting", std::nullopt},
        {"Setting", Value("proxy")},           // the first child
        {"Setting/proxy/type/1", Value("1")},  // a leaf reads as itself
        {"Setting//type", Value("1")},         // an empty element spans levels
        {"other//type", Value("2")},
        {"other/proxy/type", std::nullopt},
        {"proxy/type", std::nullopt},  // paths start at the top level
        {"nothing/here", std::nullopt},
    };
    // The path is printed so a failure names its case.
    for (const Case& c : cases) {
        EXPECT_EQ(c.value, GetValue(connection(), c.path)) << c.path;
    }
}

TEST_F(DataStoreTest, GetGivesChildrenWithTheirParentChain) {
    StoreValue(connection(), "s/p/type", "3");
    StoreValue(connection(), "s/p/user", "u");
    // Get returns the children of s/p in storing order, and each child carries its chain of
    // parents up to the top element.
    const std::vector<Entity> children = DataStore(connection()).Get({"s", "p"});
    ASSERT_EQ(2u, children.size());
    EXPECT_EQ("type", children[0].GetContent());
    EXPECT_EQ("user", children[1].GetContent());
    ASSERT_TRUE(children[1].GetParent());
    EXPECT_EQ("p", children[1].GetParent()->GetContent());
    ASSERT_TRUE(children[1].GetParent()->GetParent());
    EXPECT_EQ("s", children[1].GetParent()->GetParent()->GetContent());
    EXPECT_FALSE(children[1].GetParent()->GetParent()->GetParent());

    try {
        // "p" already has two children, so a single value cannot be stored below it.
        StoreValue(connection(), "s/p", "v");
        FAIL() << "stored";
    } catch (const qv::ParameterException& error) {
        EXPECT_EQ("The entitity already has more than one child entity", message_of(error));
    }
    // Nothing was added: the 6 nodes are s, p, type, 3, user and u.
    EXPECT_EQ(6u, rows("SELECT * FROM data_store", 1).size());
}

TEST_F(DataStoreTest, BoolValues) {
    // Booleans are stored as "1" and "0". The text "true" does not read back as a boolean.
    StoreBoolValue(connection(), "f/on", true);
    StoreBoolValue(connection(), "f/off", false);
    StoreValue(connection(), "f/word", "true");
    EXPECT_EQ(Value("1"), GetValue(connection(), "f/on"));
    EXPECT_EQ(Value("0"), GetValue(connection(), "f/off"));
    EXPECT_EQ(std::optional<bool>(true), GetBoolValue(connection(), "f/on"));
    EXPECT_EQ(std::optional<bool>(false), GetBoolValue(connection(), "f/off"));
    EXPECT_EQ(std::nullopt, GetBoolValue(connection(), "f/word"));
    EXPECT_EQ(std::nullopt, GetBoolValue(connection(), "f/missing"));
}

TEST_F(DataStoreTest, DeleteRemovesTheSubtreeOnlyAtThatPath) {
    StoreValue(connection(), "a/b/x", "1");
    StoreValue(connection(), "a/d", "2");
    StoreValue(connection(), "c/b/z", "3");
    // Only a/b and everything below it go. The b under c has the same name but another path and
    // must stay.
    DeleteValue(connection(), "a/b");

    EXPECT_EQ(std::nullopt, GetValue(connection(), "a/b/x"));
    EXPECT_EQ(Value("d"), GetValue(connection(), "a"));
    EXPECT_EQ(Value("2"), GetValue(connection(), "a/d"));
    EXPECT_EQ(Value("3"), GetValue(connection(), "c/b/z"));
    EXPECT_EQ(sorted({"a", "d", "2", "c", "b", "z", "3"}),
              sorted(rows("SELECT content FROM data_store", 1)));
    // No closure row may name a deleted node.
    EXPECT_TRUE(
        rows("SELECT child FROM data_store_closure WHERE child NOT IN "
             "(SELECT ROWID FROM data_store) OR parent NOT IN (SELECT ROWID FROM data_store)",
             1)
            .empty());
    // Counting 16: the a, d, 2 chain gives 3 self rows plus 3 more, and the c, b, z, 3 chain gives
    // 4 + 3 + 2 + 1.
    EXPECT_EQ(16u, rows("SELECT * FROM data_store_closure", 1).size());
}

TEST_F(DataStoreTest, EmptyContentIsRefused) {
    DataStore store(connection());
    // An entity with parents p and q and empty content.
    const Entity empty(make_entity_chain({"p", "q"}), "");
    try {
        store.AddOrUpdate(empty);
        FAIL() << "stored";
    } catch (const qv::ParameterException& error) {
        EXPECT_EQ("empty content", message_of(error));
    }
    EXPECT_EQ(Value("q"), GetValue(connection(), "p"));  // alone, the parents stay

    // In a batch, nothing stays.
    EXPECT_THROW(store.AddOrUpdate({Entity(make_entity_chain({"k"}), "v"), empty}),
                 qv::ParameterException);
    // The batch failed on its second entity, and its first entity was undone too.
    EXPECT_EQ(std::nullopt, GetValue(connection(), "k"));

    // An empty path is out of range for both reading and deleting.
    EXPECT_THROW(store.Get({}), std::out_of_range);
    EXPECT_THROW(store.Delete({}), std::out_of_range);
}

TEST_F(DataStoreTest, EverythingPersistsAcrossARestart) {
    StoreValue(connection(), "setting/proxy/type", "1");
    StoreValue(connection(), "setting/proxy/address", "h:8080");
    StoreBoolValue(connection(), "setting/proximity", true);
    DeleteValue(connection(), "setting/proxy/address");
    // The values are read again through a new connection to the same file.
    reopen();
    EXPECT_EQ(Value("1"), GetValue(connection(), "setting/proxy/type"));
    EXPECT_EQ(std::nullopt, GetValue(connection(), "setting/proxy/address"));
    EXPECT_EQ(std::optional<bool>(true), GetBoolValue(connection(), "setting/proximity"));
    // Ensuring the schema again added no second version row.
    EXPECT_EQ((std::vector<std::string>{"1|0|0|0"}), rows("SELECT * FROM database_information", 4));
}

TEST_F(DataStoreTest, FailedCommitIsRolledBackAndLaterWritesPersist) {
    // A second connection in the middle of a read holds the file: the commit
    // cannot get its exclusive lock.
    sqlite3pp::database reader_database;
    // A second connection to the same directory. Its open read transaction keeps a shared lock
    // until its COMMIT.
    DatabaseConnection reader(&reader_database, connection().directory());
    ASSERT_EQ(SQLITE_OK, reader.get()->execute("BEGIN"));
    ASSERT_EQ(SQLITE_OK, reader.get()->execute("SELECT count(*) FROM data_store"));

    try {
        StoreValue(connection(), "lost", "x");
        FAIL() << "committed";
    } catch (const SqlQueryException& error) {
        // The message is the SQLite result code in decimal. describes checks for the statement,
        // SQLite's text and the file path.
        EXPECT_EQ(std::to_string(SQLITE_BUSY), message_of(error));
        EXPECT_TRUE(qv::test::describes(error, {"COMMIT", "database is locked", file()}));
    }
    // A nonzero autocommit flag shows the failed transaction was rolled back rather than left
    // open.
    EXPECT_NE(0, sqlite3_get_autocommit(database().handle())) << "transaction left open";
    ASSERT_EQ(SQLITE_OK, reader.get()->execute("COMMIT"));

    // With the reader's lock released, a later write commits and survives reopening.
    StoreValue(connection(), "kept", "y");
    reopen();
    EXPECT_EQ(std::nullopt, GetValue(connection(), "lost"));
    EXPECT_EQ(Value("y"), GetValue(connection(), "kept"));
}

TEST_F(DataStoreTest, FailuresSayWhichCallFailedAndWhy) {
    // Dropping the table makes statement preparation fail.
    ASSERT_EQ(SQLITE_OK, database().execute("DROP TABLE data_store"));
    try {
        GetValue(connection(), "a/b");
        FAIL() << "read";
    } catch (const SqlQueryException& error) {
        EXPECT_EQ(std::to_string(SQLITE_ERROR), message_of(error));
        EXPECT_TRUE(qv::test::describes(
            error, {"sqlite3_prepare_v2", "no such table: data_store", file()}));
    }
}

TEST_F(DataStoreTest, FailedBeginIsReported) {
    // Any outer transaction makes the store's own BEGIN fail. That failure surfaces as sqlite3pp's
    // database_error, and the outer transaction stays open.
    ASSERT_EQ(SQLITE_OK, database().execute("BEGIN"));
    EXPECT_THROW(StoreValue(connection(), "a", "x"), sqlite3pp::database_error);
    EXPECT_EQ(0, sqlite3_get_autocommit(database().handle()));
    // Ends the outer transaction so the connection is back in autocommit mode.
    EXPECT_EQ(SQLITE_OK, database().execute("ROLLBACK"));
}

}  // namespace
}  // namespace qv::database::test
