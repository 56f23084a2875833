/*
 * Tests Context, which holds the edition's values, the credential, the server key, the
 * installation id and the database the operations share. make_configured_context builds each
 * context the way the service does in a per-test scratch folder, and the id tests inspect the
 * installation id file it writes under "common". The authenticator tests show that one is lent per
 * exchange and returned only by save. ContextServiceTest adds the simulator and runs associate
 * operations, checking what reaches the service and how lock_database keeps an exchange and other
 * threads apart.
 */
#include "operations/context.hpp"

#include "client_api/errors.hpp"
#include "client_api/service_values.hpp"
#include "client_api/simulator_log.hpp"
#include "core/encoding.hpp"
#include "core/scrambled_strings.hpp"
#include "database/server_table.hpp"
#include "operations/configured_context.hpp"
#include "operations/session_operations.hpp"
#include "simulator/auth_service.hpp"
#include "support/file_contents.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <boost/optional/optional_io.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace tevrin {
namespace {

namespace fs = std::filesystem;
using qv::test::ScratchDirectory;

// The name-based UUID of "installation_id" in the product's namespace: it must
// never change, or every installation would get a new id with an update.
constexpr const char* kInstallationIdFile = "6de9f38f-89ac-5244-918e-c14d26026bd3";

// The fixture's scratch folder is the one make_configured_context fills, so common() is the data
// path it sets.
class ContextTest : public ::testing::Test {
protected:
    fs::path common() const { return folder_.path() / "common"; }
    fs::path id_file() const { return common() / kInstallationIdFile; }
    std::vector<std::string> files_in(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    ScratchDirectory folder_;
};

// A session id is 36 characters, the length of a UUID's text. A new context on the same folder
// gets a different one, so the id is not stored.
TEST_F(ContextTest, SessionIdIsKeptForTheRunAndNewForTheNext) {
    auto context = test::make_configured_context(folder_.path());
    const std::string first = context->session_id();
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(context->session_id(), first);
    context.reset();
    EXPECT_NE(test::make_configured_context(folder_.path())->session_id(), first);
}

// Key ids made of letters, digits, "-" and "_" are accepted; an empty id, a space or a non-ASCII
// letter is refused. So are five junk bytes and a key cut short by 10 bytes.
TEST_F(ContextTest, ServerKeyNeedsAPlainKeyIdAndAnRsaKey) {
    namespace service = qv::client_api::service;
    Context context(folder_.path().string());
    const unsigned char* key = service::kServerPublicKey.data();
    const int size = static_cast<int>(service::kServerPublicKey.size());
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    struct Case {
        std::string key_id;
        const unsigned char* der;
        int size;
        bool accepted;
    };
    const Case cases[] = {
        {"", key, size, false},       {"key 1", key, size, false}, {"ké", key, size, false},
        {"1", junk, 5, false},        {"1", key, size, true},      {"A-z_9", key, size, true},
        {"2", key, size - 10, false},
    };
    // No key before any call succeeds.
    EXPECT_FALSE(context.has_server_key());
    for (const Case& c : cases) {
        EXPECT_EQ(context.set_server_key(c.key_id, c.der, c.size), c.accepted) << c.key_id;
    }
    // A refused key keeps the one set before.
    EXPECT_TRUE(context.has_server_key());
}

// The header is the two pieces XORed together, then XORed with the key run forward, backward and
// forward again to the credential's length. For 7 bytes and key "abc" that is a,b,c,c,b,a,a; equal
// pieces cancel, which gives "abccbaa" in the first check.
TEST_F(ContextTest, CredentialRunsTheKeyForwardThenBackward) {
    Context context(folder_.path().string());
    const unsigned char zeros[7] = {};
    const unsigned char ones[7] = {1, 1, 1, 1, 1, 1, 1};
    const unsigned char key[] = {'a', 'b', 'c'};
    context.set_credential(ones, ones, 7, key, 3);
    auto request = context.make_http_request(qv::web::Uri("https://127.0.0.1/"));
    EXPECT_EQ(request->get_header("Authorization"), "Basic " + qv::base64_encode("abccbaa"));

    // Only the first byte differs: its XOR with the key's 'a' leaves 'x', and the rest stays as
    // before.
    const unsigned char piece[7] = {'a' ^ 'x', 0, 0, 0, 0, 0, 0};
    context.set_credential(piece, zeros, 7, key, 3);
    request = context.make_http_request(qv::web::Uri("https://127.0.0.1/"));
    EXPECT_EQ(request->get_header("Authorization"), "Basic " + qv::base64_encode("xbccbaa"));
}

// The file holds exactly the id's text, readable by its owner only (mode 0600).
TEST_F(ContextTest, InstallationIdIsWrittenOnceAndThenRead) {
    auto context = test::make_configured_context(folder_.path());
    EXPECT_EQ(context->installation_id_path(), boost::filesystem::path(id_file().string()));
    const std::string id = qv::test::read_file(id_file().string());
    EXPECT_EQ(boost::uuids::to_string(context->installation_id()), id);
    struct stat status {};
    ASSERT_EQ(::stat(id_file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(context->installation_id_text(), id);
}

// A kept file is left byte for byte as it was, extra lines included, and only its first non-blank
// line is read as the id. A replaced file holds the new id alone.
TEST_F(ContextTest, InstallationIdFileIsKeptWhenValidAndReplacedOtherwise) {
    struct Case {
        const char* content;
        bool kept;
    };
    const Case cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0f8fad5b-d9cb-469f-a165-70867728950e\nsecond line", true},
        // Line ends and blanks that editors and tools leave are no part of the id.
        {"0f8fad5b-d9cb-469f-a165-70867728950e\r\n", true},
        {"0f8fad5b-d9cb-469f-a165-70867728950e \t", true},
        {"\n  0f8fad5b-d9cb-469f-a165-70867728950e\r\nsecond line\r\n", true},
        {" \r\n", false},
        {"", false},
        {"not an id\n", false},
        {"0f8fad5b-d9cb-469f-a165-7086772895", false},
    };
    // All cases share one folder, so each case overwrites the file the previous case left behind.
    for (const Case& c : cases) {
        fs::create_directories(common());
        qv::test::write_file(id_file().string(), c.content);
        auto context = test::make_configured_context(folder_.path());
        const std::string id = boost::uuids::to_string(context->installation_id());
        if (c.kept) {
            EXPECT_EQ(id, "0f8fad5b-d9cb-469f-a165-70867728950e") << c.content;
            EXPECT_EQ(qv::test::read_file(id_file().string()), c.content);
        } else {
            EXPECT_EQ(qv::test::read_file(id_file().string()), id) << c.content;
        }
        // No temporary file is left beside it.
        EXPECT_EQ(files_in(common()), std::vector<std::string>{kInstallationIdFile});
    }
}

// set_data_path refuses a folder that does not exist, and installation_id then throws, while
// installation_id_text turns the failure into an empty text.
TEST_F(ContextTest, InstallationIdThatCannotBeWrittenIsNoId) {
    Context context(folder_.path().string());
    EXPECT_THROW(context.set_data_path((folder_.path() / "missing").string()), std::runtime_error);
    EXPECT_THROW(context.installation_id(), std::runtime_error);
    EXPECT_EQ(context.installation_id_text(), "");
}

// Without a data path there is no id, and an authenticator cannot be had without one either.
TEST_F(ContextTest, InstallationIdHasNoFolderBeforeTheDataPath) {
    auto context = test::make_configured_context(folder_.path(), {.data_path = false});
    EXPECT_THROW(context->installation_id(), qv::NotFound);
    EXPECT_THROW(context->aquire_authenticator(qv::web::Uri("https://127.0.0.1/clientapi/5")),
                 qv::NotFound);
}

// Each acquire without a save gives a fresh authenticator. A saved one is handed out once and then
// taken again, so the next acquire is new again.
TEST_F(ContextTest, AuthenticatorIsLentForOneExchangeAndComesBackOnlyWhenSaved) {
    const qv::web::Uri server("https://127.0.0.1:1/clientapi/5");
    auto context = test::make_configured_context(folder_.path());
    const auto first = context->aquire_authenticator(server);
    const auto second = context->aquire_authenticator(server);
    EXPECT_NE(first, second);
    context->save_authenticator(server, first);
    EXPECT_EQ(context->aquire_authenticator(server), first);
    EXPECT_NE(context->aquire_authenticator(server), first);

    // A context with no server key cannot make an authenticator at all.
    auto keyless = test::make_configured_context(folder_.path() / "keyless", {.server_key = false});
    EXPECT_FALSE(keyless->has_server_key());
    EXPECT_THROW(keyless->aquire_authenticator(server), qv::client_api::ZotKeyNotFound);
}

// Adds a scripted authentication simulator on which associate operations run.
class ContextServiceTest : public ContextTest {
protected:
    // One associate against the simulator whose handshake asks for the
    // installation-id, labels and processor providers.
    std::vector<qv::test::LoggedRequest> associate(const boost::shared_ptr<Context>& context) {
        // The challenge asks for three providers, named by the scrambled strings the product
        // itself uses.
        const std::string challenge =
            R"({"id": "c1", ")" + qv::scrambled_string(qv::ScrambledString::challenge_providers) +
            R"(": ["tevrin_i", "labels", ")" +
            qv::scrambled_string(qv::ScrambledString::wmi_name_n8) + R"("]})";
        // Two replies in order: the challenge, then the data reply that ends the associate.
        simulator_.plan(R"([{"challenge": )" + challenge + R"(}, {"data": {}}])");
        auto operation = AssociateOperation::create(context, qv::web::Uri(simulator_.base_uri()),
                                                    "customer", "session");
        operation->execute();
        EXPECT_EQ(operation->result(), kResultSuccess);
        return qv::test::parse_simulator_log(simulator_.log());
    }

    qv::test::AuthServiceSimulator simulator_;
};

// The id must come from the data path, not from a path relative to the current folder.
TEST_F(ContextServiceTest, ServiceSeesTheInstallationIdOfTheDataFolderWhateverTheCurrentFolder) {
    // An autostarted agent runs in "/" or wherever its launcher was.
    const ScratchDirectory elsewhere;
    const fs::path previous = fs::current_path();
    fs::current_path(elsewhere.path());
    auto context = test::make_configured_context(folder_.path());
    const auto requests = associate(context);
    // The folder is restored before any ASSERT can return early, so a failing check cannot leave
    // the process in the scratch folder.
    fs::current_path(previous);

    const std::string id = qv::test::read_file(id_file().string());
    // The first request carries the device id and the second the challenge answer, whose "CHAL"
    // item holds the gathered fingerprint.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].device_id, id);
    ASSERT_NE(requests[1].item("CHAL"), nullptr);
    const std::string& fingerprint = *requests[1].item("CHAL");
    EXPECT_NE(fingerprint.find(id), std::string::npos) << fingerprint;
    EXPECT_NE(fingerprint.find("applicationlabel"), std::string::npos) << fingerprint;
    EXPECT_NE(fingerprint.find("MoskelDemo"), std::string::npos) << fingerprint;
    // The machine's own description is registered too.
    EXPECT_NE(fingerprint.find(qv::scrambled_string(qv::ScrambledString::wmi_name_n8)),
              std::string::npos)
        << fingerprint;
    // Nothing was written relative to the current folder.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(ContextServiceTest, DeviceIdStoredForTheServerReplacesTheInstallationId) {
    auto context = test::make_configured_context(folder_.path());
    qv::database::server_put_string(context->database(), "127.0.0.1", "device_id",
                                    "0f8fad5b-d9cb-469f-a165-70867728950e");
    const auto requests = associate(context);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].device_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST_F(ContextServiceTest, ExchangeKeepsTheDatabaseToItselfUntilItEnds) {
    auto context = test::make_configured_context(folder_.path());
    // The data reply waits while the exchange is under way.
    simulator_.plan(R"([{}, {"data": {}, "delay": 1.5}])");
    std::future<int> result = std::async(std::launch::async, [&] {
        auto operation = AssociateOperation::create(context, qv::web::Uri(simulator_.base_uri()),
                                                    "customer", "session");
        operation->execute();
        return operation->result();
    });
    // Waits until the simulator has logged two requests, which shows the exchange is under way;
    // the 20 s deadline keeps a broken run from hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (qv::test::parse_simulator_log(simulator_.log()).size() < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Another thread (the settings page, say) waits for the exchange to end.
    std::future<void> other =
        std::async(std::launch::async, [&] { const auto lock = context->lock_database(); });
    // The other thread is still blocked 500 ms later, so the exchange holds the database lock.
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    EXPECT_EQ(result.get(), kResultSuccess);
    // Once the operation ends, the lock is released within 5 s.
    EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(ContextServiceTest, OperationWaitsWhileAnotherThreadHoldsTheDatabase) {
    auto context = test::make_configured_context(folder_.path());
    simulator_.plan(R"([{}, {"data": {}}])");
    // The future is declared outside the block, because a std::async future blocks in its
    // destructor; leaving the block then releases the lock without waiting for the operation.
    std::future<int> result;
    {
        const Context::DatabaseLock lock = context->lock_database();
        result = std::async(std::launch::async, [&] {
            auto operation = AssociateOperation::create(
                context, qv::web::Uri(simulator_.base_uri()), "customer", "session");
            operation->execute();
            return operation->result();
        });
        EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        // While the lock is held, the operation has not sent even its first request.
        EXPECT_EQ(simulator_.log(), "[]");
    }
    EXPECT_EQ(result.get(), kResultSuccess);
}

}  // namespace
}  // namespace tevrin
