#include "web/server/tls_identity.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "crypto/rsa.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace qv::web {

namespace {

X509* read_x509(const std::string& pem) {
    auto bio = qv::crypto::MakeBio(pem.c_str());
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
    if (!certificate || SSL_CTX_use_certificate(native, certificate.get()) == 0) {
        QV_THROW(qv::CertificateException);
    }

    X509* chain = read_chain_certificate(identity.chain_certificate);
    if (chain == nullptr) {
        QV_THROW(qv::CertificateException);
    }
    if (SSL_CTX_add_extra_chain_cert(native, chain) == 0) {
        X509_free(chain);
        QV_THROW(qv::CertificateException);
    }

    const auto key = qv::crypto::PemReadRsaPrivateKey(identity.private_key);
    if (!key || SSL_CTX_use_PrivateKey(native, key.get()) == 0) {
        QV_THROW(qv::CertificateException);
    }
    if (SSL_CTX_check_private_key(native) == 0) {
        LogText(kLogError, "Private key is invalid");
        QV_THROW(qv::CertificateException);
    }
}

void apply_cert(boost::asio::ssl::context& context) {
    apply_cert(context, embedded_tls_identity());
}

}  // namespace qv::web
