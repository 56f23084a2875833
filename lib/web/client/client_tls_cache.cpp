#include "web/client/client_tls_cache.hpp"

#include "web/client/client_connection.hpp"

#include <boost/make_shared.hpp>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace qv::web {
namespace {

using SessionPointer = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

// Servers a process talks to are few; the bound only keeps a peer that
// hands out new names from growing the cache.
constexpr std::size_t kMaxSessions = 64;

boost::shared_ptr<boost::asio::ssl::context> make_context(ServerCheck check) {
    namespace ssl = boost::asio::ssl;
    auto context = boost::make_shared<ssl::context>(ssl::context::tlsv12_client);
    context->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
    // The list is fixed and known to the library, so setting it cannot fail here.
    SSL_CTX_set_cipher_list(context->native_handle(), kClientCipherList);
    // Sessions are kept and offered by hand, per server (below).
    SSL_CTX_set_session_cache_mode(context->native_handle(), SSL_SESS_CACHE_OFF);
    if (check == ServerCheck::kChain) {
        context->set_verify_mode(ssl::verify_peer);
    }
    return context;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Where the trusted issuers come from, as the environment says now.
std::string trusted_issuers() {
    return environment("SSL_CERT_FILE") + "\n" + environment("SSL_CERT_DIR");
}

// A session is resumed only under the check it passed: one whose chain was
// verified against some issuers is no proof against others.
std::string session_key(ServerCheck check, const std::string& server) {
    return check == ServerCheck::kChain ? "chain " + trusted_issuers() + " " + server
                                        : "validator " + server;
}

struct ChainContext {
    boost::shared_ptr<boost::asio::ssl::context> context;
    bool issuers_loaded = false;
};

struct Cache {
    std::mutex lock;
    boost::shared_ptr<boost::asio::ssl::context> validator_context;
    // By the trusted issuers' locations in force when each was made.
    std::map<std::string, ChainContext> chain_contexts;
    std::map<std::string, SessionPointer> sessions;
};

Cache& cache() {
    static Cache* const shared = new Cache();  // used until the very end of the process
    return *shared;
}

}  // namespace

boost::shared_ptr<boost::asio::ssl::context> client_tls_context(ServerCheck check) {
    Cache& shared = cache();
    std::lock_guard<std::mutex> guard(shared.lock);
    if (check == ServerCheck::kValidator) {
        if (!shared.validator_context) {
            shared.validator_context = make_context(check);
        }
        return shared.validator_context;
    }
    auto& chain = shared.chain_contexts[trusted_issuers()];
    if (!chain.context) {
        chain.context = make_context(check);
    }
    return chain.context;
}

void load_trusted_issuers(boost::asio::ssl::context& context) {
    Cache& shared = cache();
    // Held while reading: no handshake may start on a half-filled store.
    std::lock_guard<std::mutex> guard(shared.lock);
    for (auto& [locations, chain] : shared.chain_contexts) {
        if (chain.context.get() == &context && !chain.issuers_loaded) {
            // Honours SSL_CERT_FILE and SSL_CERT_DIR like every other OpenSSL
            // client; they are read again here, and name the same locations
            // unless the environment changed while this connection was made.
            context.set_default_verify_paths();
            chain.issuers_loaded = true;
        }
    }
}

void resume_tls_session(SSL* ssl, ServerCheck check, const std::string& server) {
    Cache& shared = cache();
    std::lock_guard<std::mutex> guard(shared.lock);
    const auto found = shared.sessions.find(session_key(check, server));
    if (found != shared.sessions.end()) {
        SSL_set_session(ssl, found->second.get());
    }
}

void keep_tls_session(SSL* ssl, ServerCheck check, const std::string& server) {
    // A copy of its own: the connection's session is marked spent when the
    // connection closes without a closing exchange, which the client never
    // waits for, and since TLS 1.1 such a close no longer rules out resuming.
    SessionPointer session(SSL_SESSION_dup(SSL_get0_session(ssl)), SSL_SESSION_free);
    if (!session || SSL_SESSION_is_resumable(session.get()) != 1) {
        return;
    }
    Cache& shared = cache();
    std::lock_guard<std::mutex> guard(shared.lock);
    const std::string key = session_key(check, server);
    if (shared.sessions.size() >= kMaxSessions && shared.sessions.count(key) == 0) {
        shared.sessions.erase(shared.sessions.begin());
    }
    shared.sessions.insert_or_assign(key, std::move(session));
}

void forget_tls_session(ServerCheck check, const std::string& server) {
    Cache& shared = cache();
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.sessions.erase(session_key(check, server));
}

}  // namespace qv::web
