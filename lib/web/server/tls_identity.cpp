/*
 * Loads the compiled-in PEM identity into an Asio TLS context through OpenSSL's native handle, in
 * this order: the certificate, the issuer as an extra chain certificate, then the private key and
 * a check that the key fits the certificate. Each failing step goes through fail(), which turns
 * OpenSSL's first queued error into a CertificateException that names the step.
 */
#include "web/server/tls_identity.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "crypto/rsa.hpp"
#include "web/errors.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace qv::web {

namespace {

// Fails with the step that failed and OpenSSL's reason for it.
[[noreturn]] void fail(const char* step) {
    char reason[256] = "no reason given";
    // ERR_get_error takes the oldest error on this thread's queue. Clearing the rest afterwards
    // keeps a later failure from reporting a stale reason.
    if (const unsigned long error = ERR_get_error(); error != 0) {
        ERR_error_string_n(error, reason, sizeof reason);
    }
    ERR_clear_error();
    QV_THROW_OBJECT(qv::CertificateException() << ErrorCall(step) << ErrorCode(reason));
}

X509* read_x509(const std::string& pem) {
    auto bio = qv::crypto::MakeBio(pem.c_str());
    // Only the first certificate in the text is read. The result is null when the text holds none.
    return PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
}

}  // namespace

boost::shared_ptr<X509> read_certificate(const std::string& pem) {
    X509* certificate = read_x509(pem);
    if (certificate == nullptr) {
        return {};
    }
    return boost::shared_ptr<X509>(certificate, X509_free);
}

X509* read_chain_certificate(const std::string& pem) {
    return read_x509(pem);
}

void apply_cert(boost::asio::ssl::context& context, const TlsIdentity& identity) {
    SSL_CTX* native = context.native_handle();

    const auto certificate = read_certificate(identity.certificate);
    if (!certificate) {
        fail("PEM_read_bio_X509 (certificate)");
    }
    // The certificate must be in place before the key, because SSL_CTX_check_private_key compares
    // the key against it.
    if (SSL_CTX_use_certificate(native, certificate.get()) == 0) {
        fail("SSL_CTX_use_certificate");
    }

    X509* chain = read_chain_certificate(identity.chain_certificate);
    if (chain == nullptr) {
        fail("PEM_read_bio_X509 (chain certificate)");
    }
    // The context takes ownership of the chain certificate only on success, so a failure has to
    // free it here.
    if (SSL_CTX_add_extra_chain_cert(native, chain) == 0) {
        X509_free(chain);
        fail("SSL_CTX_add_extra_chain_cert");
    }

    const auto key = qv::crypto::PemReadRsaPrivateKey(identity.private_key);
    if (!key) {
        fail("PEM_read_bio_PrivateKey");
    }
    if (SSL_CTX_use_PrivateKey(native, key.get()) == 0) {
        fail("SSL_CTX_use_PrivateKey");
    }
    if (SSL_CTX_check_private_key(native) == 0) {
        LogText(kLogError, "Private key is invalid");
        fail("SSL_CTX_check_private_key");
    }
}

void apply_cert(boost::asio::ssl::context& context) {
    apply_cert(context, embedded_tls_identity());
}

}  // namespace qv::web
