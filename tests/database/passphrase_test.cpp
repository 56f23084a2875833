/*
 * Checks that the derived passphrase fits inside the quoted key statement, and that opening a
 * database leaves no piece of it in freed memory.
 */
#include "database/passphrase.hpp"

#include "database/database_connection.hpp"
#include "support/freed_memory.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace qv::database {
namespace {

TEST(PassphraseTest, FitsBetweenTheQuotesOfTheKeyStatement) {
    const auto passphrase = build_passphrase();
    EXPECT_GE(passphrase.size(), 32u);
    EXPECT_LE(passphrase.size(), 47u);
    for (const char c : passphrase) {
        EXPECT_TRUE(c > ' ' && c < 127 && c != '\'') << "character " << int(c);
    }
}

TEST(PassphraseTest, OpeningTheDatabaseLeavesNoCopyOfItInFreedMemory) {
    const auto passphrase = build_passphrase();
    qv::test::ScratchDirectory folder;
    // Only blocks freed between start and stop are searched.
    qv::test::FreedMemory::start();
    {
        sqlite3pp::database database;
        DatabaseConnection connection(&database, folder.path().string());
        ASSERT_TRUE(connection.get()->is_open());
    }
    qv::test::FreedMemory::stop();
    EXPECT_FALSE(qv::test::FreedMemory::holds_any_piece_of(passphrase));
    // The check itself sees what is left behind.
    EXPECT_TRUE(qv::test::FreedMemory::contains("tevrin.db")) << "the file name was freed unwiped";
}

}  // namespace
}  // namespace qv::database
