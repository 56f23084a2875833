#pragma once
// A test fixture over a scratch encrypted database, with a way to look at the
// rows the code under test wrote.

#include "database/sqlite3pp.hpp"
#include "support/scratch_database.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::database::test {

class DatabaseTest : public ::testing::Test {
protected:
    DatabaseConnection& connection() { return scratch_.connection(); }
    sqlite3pp::database& database() { return *connection().get(); }
    std::string file() { return (connection().directory() / kDatabaseFileName).string(); }
    // Closes the file and opens it again, as the program's next start does.
    void reopen() { scratch_.reopen(); }

    // Every row of `sql`, each as the texts of its first `columns` columns joined by "|".
    std::vector<std::string> rows(const char* sql, int columns) {
        sqlite3pp::query select(database(), sql);
        std::vector<std::string> result;
        for (const sqlite3pp::query::rows row : select) {
            std::string line;
            for (int column = 0; column < columns; ++column) {
                line += (column == 0 ? "" : "|") + row.get_string(column);
            }
            result.push_back(line);
        }
        return result;
    }

private:
    qv::test::ScratchDatabase scratch_;
};

}  // namespace qv::database::test
