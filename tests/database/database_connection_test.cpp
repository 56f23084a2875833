/*
 * Checks what DatabaseConnection leaves on disk: an encrypted file that only the derived
 * passphrase opens, a file and journal readable by their owner alone, and a file made with older
 * cipher settings that is migrated when opened. The DatabaseTest fixture supplies the connection,
 * the file path and a rows helper. The other tests build their own scratch folder and connection.
 * The sqlite3 and sqlcipher shells, run as peer processes, read the file from outside the program.
 */
#include "database/database_connection.hpp"

#include "database/passphrase.hpp"
#include "support/encrypted_database.hpp"
#include "support/file_contents.hpp"
#include "support/peer_process.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace qv::database::test {
namespace {

using qv::test::read_file;

// Builds the first statement fed to the sqlcipher shell. The passphrase goes between single quotes
// unescaped, which works only because it holds no quote, as PassphraseTest checks.
std::string key_pragma(std::string_view passphrase) {
    return "PRAGMA key='" + std::string(passphrase) + "';\n";
}

using DatabaseConnectionTest = DatabaseTest;

TEST_F(DatabaseConnectionTest, FileIsEncryptedAndReadableOnlyWithThePassphrase) {
    ASSERT_EQ(1u, rows("PRAGMA cipher_version", 1).size()) << "not linked with the cipher";

    // A plain SQLite file starts with the 16-byte header compared below. An encrypted file must
    // not start with it, so its first 16 bytes tell the two apart.
    const std::string header = read_file(file()).substr(0, 16);
    EXPECT_EQ(16u, header.size());
    EXPECT_NE(std::string("SQLite format 3\0", 16), header);

    const qv::test::PeerResult plain = qv::test::run_peer({"sqlite3", file(), ".tables"});
    EXPECT_NE(0, plain.exit_code);
    EXPECT_NE(plain.output.find("not a database"), std::string::npos) << plain.output;

    // Keyed with the same passphrase the program derives, the shell must list every table the
    // schema creates.
    const qv::test::PeerResult keyed =
        qv::test::run_peer({"sqlcipher", file()}, key_pragma(build_passphrase()) + ".tables\n");
    ASSERT_EQ(0, keyed.exit_code) << keyed.output;
    for (const char* table : {"data_store", "data_store_closure", "data_store_lock",
                              "database_information", "servers"}) {
        EXPECT_NE(keyed.output.find(table), std::string::npos) << table << " in " << keyed.output;
    }
}

// The passphrase is built from values inside the program: only the file's mode
// keeps other users of the machine out of the stored secrets.
TEST(DatabaseFilesTest, TheFileAndItsJournalAreReadableByTheirUserAlone) {
    namespace fs = std::filesystem;
    const auto mode_of = [](const fs::path& path) { return fs::status(path).permissions(); };
    const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
    const mode_t old_umask = ::umask(0);  // the laxest: nothing private comes from it
    qv::test::ScratchDirectory folder;
    const fs::path file = folder.path() / kDatabaseFileName;
    const auto open_and_write = [&] {
        sqlite3pp::database database;
        DatabaseConnection connection(&database, folder.path().string());
        ASSERT_EQ(connection.get()->execute("CREATE TABLE IF NOT EXISTS t (x TEXT)"), SQLITE_OK);
        ASSERT_EQ(connection.get()->execute("BEGIN; INSERT INTO t VALUES ('x')"), SQLITE_OK);
        // The rollback journal exists only while a write transaction is open, so its mode is
        // checked before COMMIT removes it.
        ASSERT_TRUE(fs::exists(file.string() + "-journal")) << "written while a write is open";
        EXPECT_EQ(mode_of(file.string() + "-journal"), owner_only);
        ASSERT_EQ(connection.get()->execute("COMMIT"), SQLITE_OK);
    };

    open_and_write();
    EXPECT_EQ(mode_of(file), owner_only);

    // A file an earlier version left readable by everyone is tightened when opened.
    fs::permissions(file, fs::perms(0644));
    // Reopening the loosened file must bring its mode back to owner read and write only.
    open_and_write();
    EXPECT_EQ(mode_of(file), owner_only);
    ::umask(old_umask);
}

TEST(DatabaseMigrationTest, FileOfAnOlderCipherVersionIsMigrated) {
    qv::test::ScratchDirectory folder;
    const std::string path = folder / kDatabaseFileName;
    // The settings of the older format: fewer key-derivation rounds, no page HMAC.
    const qv::test::PeerResult made = qv::test::run_peer(
        {"sqlcipher", path}, key_pragma(build_passphrase()) +
                                 "PRAGMA kdf_iter=4000;\nPRAGMA cipher_use_hmac=OFF;\n"
                                 "CREATE TABLE legacy (x TEXT);\n"
                                 "INSERT INTO legacy VALUES ('kept');\n");
    ASSERT_EQ(0, made.exit_code) << made.output;
    // Read with the shell's current settings, the old file must not yield the row; otherwise the
    // migration below would prove nothing.
    const qv::test::PeerResult unreadable = qv::test::run_peer(
        {"sqlcipher", path}, key_pragma(build_passphrase()) + "SELECT x FROM legacy;\n");
    ASSERT_EQ(std::string::npos, unreadable.output.find("kept"))
        << "fixture is not of the old format";

    sqlite3pp::database database;
    DatabaseConnection connection(&database, folder.path().string());
    // The first get() opens and migrates the file, and reading the row through it shows that the
    // data survived.
    sqlite3pp::query select(*connection.get(), "SELECT x FROM legacy");
    EXPECT_EQ("kept", (*select.begin()).get_string(0));

    const qv::test::PeerResult current = qv::test::run_peer(
        {"sqlcipher", path}, key_pragma(build_passphrase()) + "SELECT x FROM legacy;\n");
    EXPECT_NE(current.output.find("kept"), std::string::npos) << current.output;
}

}  // namespace
}  // namespace qv::database::test
