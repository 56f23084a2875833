#pragma once
// The TLS identity of the local servers: their certificate, the intermediate
// that issued it (sent along as the chain) and the certificate's private key,
// compiled into the program as PEM texts.

#include <openssl/x509.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

namespace qv::web {

struct TlsIdentity {
    const char* certificate;        // "CERTIFICATE" PEM
    const char* chain_certificate;  // "CERTIFICATE" PEM of the issuer
    const char* private_key;        // "RSA PRIVATE KEY" PEM
};

// The identity built into this program.
const TlsIdentity& embedded_tls_identity();

// Installs certificate, chain certificate and key in `context` and checks that key
// and certificate belong together. Any failure throws qv::CertificateException;
// a mismatched key also logs "Private key is invalid".
void apply_cert(boost::asio::ssl::context& context, const TlsIdentity& identity);
void apply_cert(boost::asio::ssl::context& context);

// The first certificate of `pem`; empty when there is none.
boost::shared_ptr<X509> read_certificate(const std::string& pem);

// Like read_certificate, but the caller owns the result (X509_free), as the
// context's extra chain takes it over; null when there is none.
X509* read_chain_certificate(const std::string& pem);

}  // namespace qv::web
