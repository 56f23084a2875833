#include "web/server/tls_identity.hpp"

#include "core/exception.hpp"
#include "support/file_contents.hpp"
#include "web/errors.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace qv::web {
namespace {

const std::string kRootPath = std::string(TEVRIN_SOURCE_DIR) + "/resources/tls/root-ca.pem";

// A private key of the right form that belongs to no certificate of the identity.
std::string unrelated_key_pem() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

TEST(TlsIdentityTest, EmbeddedCertificateServesLocalhostAndChainsToTheTestRoot) {
    const TlsIdentity& identity = embedded_tls_identity();
    const auto leaf = read_certificate(identity.certificate);
    std::unique_ptr<X509, decltype(&X509_free)> chain(
        read_chain_certificate(identity.chain_certificate), X509_free);
    const auto root = read_certificate(qv::test::read_file(kRootPath));
    ASSERT_TRUE(leaf && chain && root);

    EXPECT_EQ(X509_check_host(leaf.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_get_signature_nid(leaf.get()), NID_sha256WithRSAEncryption);
    EVP_PKEY* public_key = X509_get0_pubkey(leaf.get());
    EXPECT_EQ(EVP_PKEY_get_base_id(public_key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(public_key), 2048);
    EXPECT_EQ(std::string(identity.private_key).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);

    // The leaf verifies against the root only with the intermediate in between.
    for (const bool with_intermediate : {true, false}) {
        std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                      X509_STORE_free);
        X509_STORE_add_cert(store.get(), root.get());
        auto free_stack = [](STACK_OF(X509) * stack) { sk_X509_free(stack); };
        std::unique_ptr<STACK_OF(X509), decltype(free_stack)> untrusted(sk_X509_new_null(),
                                                                        free_stack);
        if (with_intermediate) {
            sk_X509_push(untrusted.get(), chain.get());
        }
        std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verify(X509_STORE_CTX_new(),
                                                                               X509_STORE_CTX_free);
        X509_STORE_CTX_init(verify.get(), store.get(), leaf.get(), untrusted.get());
        EXPECT_EQ(X509_verify_cert(verify.get()) == 1, with_intermediate)
            << X509_verify_cert_error_string(X509_STORE_CTX_get_error(verify.get()));
    }
}

TEST(TlsIdentityTest, ApplyCertInstallsCertificateChainAndMatchingKey) {
    boost::asio::ssl::context context(boost::asio::ssl::context::sslv23_server);
    apply_cert(context);

    SSL_CTX* native = context.native_handle();
    const auto leaf = read_certificate(embedded_tls_identity().certificate);
    ASSERT_NE(SSL_CTX_get0_certificate(native), nullptr);
    EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(native), leaf.get()), 0);

    STACK_OF(X509)* extra = nullptr;
    SSL_CTX_get_extra_chain_certs(native, &extra);
    ASSERT_EQ(sk_X509_num(extra), 1);
    const auto chain = read_certificate(embedded_tls_identity().chain_certificate);
    EXPECT_EQ(X509_cmp(sk_X509_value(extra, 0), chain.get()), 0);
    EXPECT_EQ(SSL_CTX_check_private_key(native), 1);
}

TEST(TlsIdentityTest, UnusableIdentityThrowsCertificateException) {
    const TlsIdentity& good = embedded_tls_identity();
    const std::string other_key = unrelated_key_pem();
    const struct {
        const char* name;
        TlsIdentity identity;
        const char* step;  // the step the failure names
    } cases[] = {
        {"unreadable certificate",
         {"no certificate", good.chain_certificate, good.private_key},
         "PEM_read_bio_X509 (certificate)"},
        {"unreadable chain",
         {good.certificate, "", good.private_key},
         "PEM_read_bio_X509 (chain certificate)"},
        {"unreadable key",
         {good.certificate, good.chain_certificate, "-----BEGIN RSA"},
         "PEM_read_bio_PrivateKey"},
        // A key is no key of ours unless it belongs to the certificate.
        {"key of another certificate",
         {good.certificate, good.chain_certificate, other_key.c_str()},
         "SSL_CTX_use_PrivateKey"},
        {"certificate as key",
         {good.certificate, good.chain_certificate, good.certificate},
         "PEM_read_bio_PrivateKey"},
    };
    for (const auto& c : cases) {
        boost::asio::ssl::context context(boost::asio::ssl::context::sslv23_server);
        try {
            apply_cert(context, c.identity);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const qv::CertificateException& error) {
            const std::string* step = boost::get_error_info<ErrorCall>(error);
            ASSERT_NE(step, nullptr) << c.name;
            EXPECT_EQ(*step, c.step) << c.name;
            EXPECT_NE(boost::get_error_info<ErrorCode>(error), nullptr) << c.name;
        }
    }
}

TEST(TlsIdentityTest, ReadCertificateGivesNothingForTextWithoutOne) {
    for (const char* text : {"", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
                             embedded_tls_identity().private_key}) {
        EXPECT_FALSE(read_certificate(text)) << text;
        EXPECT_EQ(read_chain_certificate(text), nullptr) << text;
    }
}

}  // namespace
}  // namespace qv::web
