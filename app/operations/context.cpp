/*
 * Implements the shared context. A hidden ContextImpl holds the identity, the SQLite connection,
 * the fingerprint collector, the session id, the server key, the PKI handler and the saved
 * authenticators, and the members that read or change them take the recursive state lock. The
 * installation id lives in a file whose name is derived from the product GUID. It is read back on
 * each request and replaced atomically with a new random UUID when it is missing or malformed.
 * set_data_path must come before anything that needs the id, because it fills the collector, and
 * the collector asks for the id. Authenticators are lent per server URI by aquire_authenticator
 * and given back by save_authenticator.
 */
#include "operations/context.hpp"

#include "client_api/authenticator/zot_authenticator.hpp"
#include "client_api/errors.hpp"
#include "client_api/providers/installation_id_provider.hpp"
#include "client_api/providers/pki_handler.hpp"
#include "client_api/providers/pki_provider.hpp"
#include "client_api/providers/server_properties_provider.hpp"
#include "core/encoding.hpp"
#include "core/exception.hpp"
#include "core/log.hpp"
#include "database/database_schema.hpp"
#include "database/server_table.hpp"
#include "database/sqlite3pp.hpp"
#include "device/persistent_property_provider.hpp"
#include "device/property_collector.hpp"
#include "device/windows_providers.hpp"
#include "operations/labels_provider.hpp"
#include "operations/product_identity.hpp"
#include "platform/system/unique_fd.hpp"

#include <boost/algorithm/string/trim.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

namespace tevrin {
namespace {

bool is_key_id_char(char c) {
    // Key ids may hold only ASCII letters, digits, '-' and '_'. The explicit ranges keep the test
    // independent of the locale.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

std::optional<boost::uuids::uuid> parse_uuid(const std::string& text) {
    try {
        // Boost's string generator throws std::runtime_error on text that is not a UUID. Here that
        // becomes nullopt, so callers can test the result instead of catching.
        return boost::uuids::string_generator()(text);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// The first line of the file's text, white space around it dropped; "" when the
// file cannot be read. Only the start is read: an id is 36 characters.
std::string read_first_line_trimmed(const boost::filesystem::path& path) {
    std::ifstream file(path.string(), std::ios::binary);
    // At most 4096 bytes are read, far more than a 36-character id with its blanks.
    std::string text(4096, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file that does not open leaves gcount() at 0, so the text is cut to empty.
    text.resize(static_cast<std::size_t>(file.gcount()));
    boost::algorithm::trim(text);
    // Trimming before the cut drops leading blank lines, and trimming after it drops a '\r'. For
    // example, "  id\r\nrest" becomes "id\r\nrest", then "id\r", then "id".
    text.erase(std::min(text.find('\n'), text.size()));
    boost::algorithm::trim(text);
    return text;
}

// Logs the failed call with the file and errno's text; answers false.
bool log_file_failure(const char* call, const std::string& file) {
    LogFormat(qv::kLogError, "Installation id not written: %s",
              std::string(call) + " " + file + ": " + std::strerror(errno));
    return false;
}

// Writes `text` to a new private file beside `path` and renames it over `path`,
// so that a reader sees the old content or the new one, never a part.
bool replace_file(const boost::filesystem::path& path, const std::string& text) {
    std::string temporary = path.string() + ".XXXXXX";
    // mkostemp replaces the six X's with a unique suffix and creates the file readable and
    // writable by its owner only. O_CLOEXEC keeps the descriptor out of child processes.
    const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) {
        return log_file_failure("mkostemp", temporary);
    }
    // Each step runs only when the one before it succeeded, and each logs its own failure. close
    // is attempted whatever happened, so the descriptor is not left open. fsync comes before
    // rename so that the new bytes are on disk before the name points at them.
    const bool written = qv::platform::write_all(descriptor, text.data(), text.size()) ||
                         log_file_failure("write", temporary);
    const bool synced =
        written && (::fsync(descriptor) == 0 || log_file_failure("fsync", temporary));
    const bool closed = ::close(descriptor) == 0 || log_file_failure("close", temporary);
    const bool replaced = synced && closed &&
                          (std::rename(temporary.c_str(), path.c_str()) == 0 ||
                           log_file_failure("rename", path.string()));
    // On any failure the temporary file is removed, and the old file, if there is one, is left as
    // it was.
    if (!replaced) {
        ::unlink(temporary.c_str());
    }
    return replaced;
}

}  // namespace

// Members are built in declaration order. The connection is given `sqlite`, which is declared just
// before it, together with the directory. The PKI handler is given that connection.
struct Context::ContextImpl {
    explicit ContextImpl(const boost::filesystem::path& directory)
        : data_directory(directory),
          instance(qv::new_uuid_string()),
          connection(&sqlite, directory),
          pki_handler(boost::make_shared<qv::client_api::PkiHandler>(connection)) {}

    boost::filesystem::path data_directory;
    boost::filesystem::path data_path;
    qv::tevrin_instance instance;
    sqlite3pp::database sqlite;
    qv::database::DatabaseConnection connection;
    qv::device::v5::PropertyCollector collector;
    // Empty until session_id() first asks for it.
    std::string session_id;
    boost::shared_ptr<ClientApiKey> server_key;
    boost::shared_ptr<qv::client_api::PkiHandler> pki_handler;
    // Authenticators given back through save_authenticator, keyed by the server URI's text. An
    // entry is absent while its authenticator is lent out.
    std::map<std::string, boost::shared_ptr<qv::client_api::Authenticator>> authenticators;
};

Context::Context(const boost::filesystem::path& data_directory)
    : impl_(std::make_unique<ContextImpl>(data_directory)) {
    // The schema is ensured before the server table is created. Any database error escapes the
    // constructor.
    qv::database::DatabaseSchema(impl_->connection).EnsureSchema();
    qv::database::server_create_table(impl_->connection);
}

Context::~Context() = default;

void Context::set_application_label(const std::string& label) {
    StateLock lock(state_lock_);
    impl_->instance.set_application_label(label);
}

void Context::set_application_version(const std::string& version) {
    StateLock lock(state_lock_);
    impl_->instance.set_application_version(version);
}

void Context::set_data_path(const boost::filesystem::path& data_path) {
    StateLock lock(state_lock_);
    impl_->data_path = data_path;
    setup_providers();
}

// Only valid once data_path is set. The installation-id provider is built from installation_id(),
// which throws without a data path or without an id.
void Context::setup_providers() {
    using boost::make_shared;
    StateLock lock(state_lock_);
    // Authenticators already lent out keep a reference to the collector, so it
    // is refilled in place rather than replaced.
    auto& collector = impl_->collector;
    collector = qv::device::v5::PropertyCollector();
    auto& connection = impl_->connection;
    collector.add_provider(make_shared<qv::client_api::ServerPropertyProvider>(connection));
    collector.add_provider(make_shared<qv::client_api::InstallationIdProvider>(installation_id()));
    collector.add_provider(make_shared<qv::client_api::PkiProvider>(connection));
    collector.add_provider(make_shared<LabelsProvider>(*this));
    collector.add_provider(make_shared<qv::device::v5::PersistentPropertyProvider>(connection));
    qv::device::v5::add_windows_providers(collector);
}

void Context::set_credential(const unsigned char* piece_a, const unsigned char* piece_b, int length,
                             const unsigned char* key, int key_length) {
    StateLock lock(state_lock_);
    std::string credential(static_cast<std::size_t>(std::max(length, 0)), '\0');
    bool forward = true;
    // With key_length 3 and length 7, the key bytes used are key[0], key[1], key[2], then key[2],
    // key[1], key[0], then key[0]. The direction flips each time d wraps to 0 after the first
    // byte. A negative length gives an empty credential and no pass of the loop.
    for (int i = 0; i < length; ++i) {
        const int d = i % key_length;
        if (d == 0 && i > 0) {
            forward = !forward;
        }
        const unsigned char key_byte = forward ? key[d] : key[key_length - 1 - d];
        credential[static_cast<std::size_t>(i)] =
            static_cast<char>(piece_a[i] ^ piece_b[i] ^ key_byte);
    }
    impl_->instance.set_credential(credential);
}

bool Context::set_server_key(const std::string& key_id, const unsigned char* der, int length) {
    StateLock lock(state_lock_);
    // The key id is checked before any parsing, so an invalid id never replaces the stored key.
    if (key_id.empty() || !std::all_of(key_id.begin(), key_id.end(), is_key_id_char)) {
        return false;
    }
    // Any exception from reading the DER bytes is logged and turned into false. server_key is
    // assigned only after the key has been built, so a failure keeps the previous key.
    try {
        auto key = boost::make_shared<ClientApiKey>();
        key->key_id = key_id;
        key->public_key = boost::make_shared<const qv::crypto::RsaPublicKey>(der, length);
        impl_->server_key = key;
        return true;
    } catch (...) {
        LogFormat(qv::kLogError, "Invalid server key: %s", qv::describe_current_exception());
        return false;
    }
}

qv::tevrin_instance& Context::instance() {
    return impl_->instance;
}

qv::database::DatabaseConnection& Context::database() {
    return impl_->connection;
}

Context::DatabaseLock Context::lock_database() {
    // This is the connection's own recursive mutex, so one thread may take it more than once while
    // other threads wait.
    return DatabaseLock(impl_->connection.mutex());
}

std::string Context::application_label() {
    StateLock lock(state_lock_);
    return impl_->instance.application_label();
}

std::string Context::session_id() {
    StateLock lock(state_lock_);
    // The id is made lazily under the state lock, so concurrent first callers all get the same id.
    if (impl_->session_id.empty()) {
        impl_->session_id = qv::new_uuid_string();
    }
    return impl_->session_id;
}

boost::filesystem::path Context::installation_id_path() {
    StateLock lock(state_lock_);
    if (impl_->data_path.empty()) {
        // A name relative to the current folder would give a process started in
        // another folder another installation id.
        QV_THROW(qv::NotFound, "the installation id has no folder before set_data_path");
    }
    // A name-based UUID is deterministic: the same product GUID always yields the same file name,
    // so every run finds the same file.
    const boost::uuids::uuid product = boost::uuids::string_generator()(kProductGuid);
    const boost::uuids::uuid name = boost::uuids::name_generator_sha1(product)("installation_id");
    return impl_->data_path / boost::uuids::to_string(name);
}

std::string Context::installation_id_text() {
    StateLock lock(state_lock_);
    // installation_id_path throws before set_data_path, so this call throws too.
    const boost::filesystem::path path = installation_id_path();
    // Another editor or tool may have left a line end of its own ("\r\n") or
    // blanks around the id: they are no part of it, and an installation keeps its
    // identity as long as its id can be read.
    const std::string line = read_first_line_trimmed(path);
    if (parse_uuid(line)) {
        return line;
    }
    if (!line.empty()) {
        LogFormat(qv::kLogWarning, "Replacing the malformed installation id in %s", path.string());
    }
    // A missing, empty or malformed id is replaced. When the write fails, empty is returned, so no
    // id is handed out that a later read would not find.
    std::string id = qv::new_uuid_string();
    if (!replace_file(path, id)) {
        return {};
    }
    return id;
}

boost::uuids::uuid Context::installation_id() {
    StateLock lock(state_lock_);
    // An empty text from a failed write makes the parser throw std::runtime_error.
    return boost::uuids::string_generator()(installation_id_text());
}

bool Context::has_server_key() {
    StateLock lock(state_lock_);
    return static_cast<bool>(impl_->server_key);
}

boost::shared_ptr<qv::client_api::Authenticator> Context::aquire_authenticator(
    const qv::web::Uri& server) {
    // The server table is read below.
    const DatabaseLock database_lock = lock_database();
    // The database lock is taken before the state lock, in the order the header sets for all
    // locks.
    StateLock lock(state_lock_);
    if (!impl_->server_key) {
        QV_THROW(qv::client_api::ZotKeyNotFound);
    }
    const auto found = impl_->authenticators.find(server.text());
    boost::uuids::uuid device_id;
    // The device id stored for the server's host wins over the installation id. It is looked up on
    // every call, so a lent authenticator always carries the current one.
    if (const auto stored =
            qv::database::server_get_string(impl_->connection, server.host(), "device_id")) {
        device_id = boost::uuids::string_generator()(*stored);
    } else {
        device_id = installation_id();
    }
    // When none is saved, a new authenticator gets the connection, the collector by reference, the
    // server key and the PKI handler.
    if (found == impl_->authenticators.end()) {
        return boost::make_shared<qv::client_api::ZotAuthenticator>(
            impl_->connection, server, device_id, impl_->collector, impl_->server_key->key_id,
            impl_->server_key->public_key, impl_->pki_handler);
    }
    boost::shared_ptr<qv::client_api::Authenticator> authenticator = found->second;
    // Erasing the saved one lends it out alone. A second caller for the same server gets a new
    // authenticator until this one is saved back.
    impl_->authenticators.erase(found);
    authenticator->set_device_id(device_id);
    return authenticator;
}

void Context::save_authenticator(const qv::web::Uri& server,
                                 boost::shared_ptr<qv::client_api::Authenticator> authenticator) {
    StateLock lock(state_lock_);
    // Overwrites any authenticator already saved for the same URI text.
    impl_->authenticators[server.text()] = std::move(authenticator);
}

boost::shared_ptr<qv::web::HttpRequest> Context::make_http_request(const qv::web::Uri& uri) {
    return impl_->instance.make_http_request(uri);
}

}  // namespace tevrin
