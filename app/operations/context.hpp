#pragma once
// The one shared state behind the local API: the application identity every
// service request carries, the encrypted database, the service's key, the
// authenticators that hold the secure channels (one per server URI), the
// fingerprint providers, the per-run session id and the installation id.
//
// Locks, always taken in this order: the turn of the turn line (one exchange
// with the service at a time), the database lock (one thread at a time on the
// connection), the state lock (the members below), then the identity's own.

#include "client_api/authenticator/authenticator_context.hpp"
#include "client_api/tevrin_instance.hpp"
#include "crypto/rsa.hpp"
#include "database/database_connection.hpp"
#include "operations/turn_line.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/uuid/uuid.hpp>

#include <memory>
#include <stop_token>
#include <string>

namespace tevrin {

struct ClientApiKey {
    std::string key_id;
    boost::shared_ptr<const qv::crypto::RsaPublicKey> public_key;
};

class Context : public qv::client_api::AuthenticatorContext {
public:
    using DatabaseLock = boost::unique_lock<boost::recursive_mutex>;

    // Opens (creating when missing) the database "tevrin.db" in `data_directory`
    // and its tables; database errors propagate.
    explicit Context(const boost::filesystem::path& data_directory);
    ~Context() override;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The identity's checks apply: std::invalid_argument for a bad text.
    void set_application_label(const std::string& label);
    void set_application_version(const std::string& version);

    // The folder of the installation-id file. The fingerprint providers are made
    // here, once the folder is known, so that the id they report is the one in
    // this folder, whatever the process's current folder is.
    void set_data_path(const boost::filesystem::path& data_path);

    // Byte i of the credential is piece_a[i] ^ piece_b[i] ^ a key byte; the key
    // runs forward over the first key_length bytes, backward over the next, and
    // so on. The result is handed to the identity and never kept here.
    void set_credential(const unsigned char* piece_a, const unsigned char* piece_b, int length,
                        const unsigned char* key, int key_length);

    // False, with the previous key kept, for a key id that is empty or holds
    // anything but ASCII letters, digits, "-" and "_", or for DER bytes that are
    // not an RSA public key.
    bool set_server_key(const std::string& key_id, const unsigned char* der, int length);

    qv::tevrin_instance& instance();
    // Hold lock_database() (the connection's own mutex, which the updater takes
    // too) around every use outside an operation's execute(), which holds it
    // for its exchange.
    qv::database::DatabaseConnection& database();
    DatabaseLock lock_database();
    // Its turn is held by Operation::execute for the whole of one exchange, by
    // nothing else.
    TurnLine& turn_line() { return turn_line_; }
    // The program is ending: operations still waiting for their turn give it
    // up, the exchange under way is abandoned, and the local API's waits for
    // the user end at once. Callable from any thread.
    void stop_operations() { stop_.request_stop(); }
    bool operations_stopped() const { return stop_.stop_requested(); }
    std::stop_token stop_token() const override { return stop_.get_token(); }

    std::string application_label();
    // A random UUID text made on first use and kept for the run.
    std::string session_id();

    // The data path joined with the name-based UUID (SHA-1) of "installation_id"
    // in the product's namespace. Throws qv::NotFound before set_data_path.
    boost::filesystem::path installation_id_path();
    // The file's first line when it is UUID text; otherwise (no file, empty,
    // malformed) a new random id written to a temporary file that then replaces
    // it. Empty when the new id cannot be written.
    std::string installation_id_text();
    // Throws the UUID parser's std::runtime_error when there is no id.
    boost::uuids::uuid installation_id();

    bool has_server_key() override;
    // Lends the server's authenticator for one exchange (a new one when none was
    // saved), with the device id stored for the server's host or else the
    // installation id. Throws qv::client_api::ZotKeyNotFound without a key.
    boost::shared_ptr<qv::client_api::Authenticator> aquire_authenticator(
        const qv::web::Uri& server) override;
    void save_authenticator(
        const qv::web::Uri& server,
        boost::shared_ptr<qv::client_api::Authenticator> authenticator) override;
    boost::shared_ptr<qv::web::HttpRequest> make_http_request(const qv::web::Uri& uri) override;

private:
    struct ContextImpl;
    using StateLock = boost::lock_guard<boost::recursive_mutex>;

    void setup_providers();

    std::unique_ptr<ContextImpl> impl_;
    TurnLine turn_line_;
    std::stop_source stop_;
    boost::recursive_mutex state_lock_;
};

}  // namespace tevrin
