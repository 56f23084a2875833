#pragma once
// What the TLS connections of the process share: one client context for each
// way of judging a server, and the last session of each server, so that a new
// connection to a server already met resumes its session instead of running a
// full handshake. Safe to use from any thread.

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

namespace qv::web {

// How a connection judges the server it reached.
enum class ServerCheck {
    kChain,      // the certificate chain against the trusted issuers, and the host name
    kValidator,  // the caller's validator, on the digest of the server's key
};

// The TLS 1.2 client context with the fixed suites for `check`. There is one
// chain-checking context for each value that SSL_CERT_FILE and SSL_CERT_DIR (or
// the system's folders) take; it has not read its trusted issuers yet.
boost::shared_ptr<boost::asio::ssl::context> client_tls_context(ServerCheck check);

// Reads the trusted issuers into a chain-checking `context` of
// client_tls_context, the first time only; called before every handshake on a
// context of client_tls_context (one that checks no chain is left alone).
// Parsing the system's whole bundle takes tens of milliseconds and a megabyte,
// which a connection that never reaches its server (the update check of a
// machine without a network) need not spend.
void load_trusted_issuers(boost::asio::ssl::context& context);

// The session kept for `server` ("host:port") under `check`, set on `ssl` for
// the next handshake to resume; nothing when none is kept. A resumed session
// is judged again like a new one: the validator sees the same key digest.
void resume_tls_session(SSL* ssl, ServerCheck check, const std::string& server);

// Keeps the session of `ssl`, whose server passed its check, for the next
// connection to `server`.
void keep_tls_session(SSL* ssl, ServerCheck check, const std::string& server);

// Forgets the session of `server`: its last connection failed.
void forget_tls_session(ServerCheck check, const std::string& server);

}  // namespace qv::web
