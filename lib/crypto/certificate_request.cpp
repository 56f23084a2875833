// Certificate requests for the key pair: the subject's distinguished name is read
// from a JSON object or from a "CN=a; O=b" list.

#include "crypto/key_pair.hpp"

#include "core/exception.hpp"
#include "crypto/openssl_ptr.hpp"
#include "json/json_value.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <string>
#include <utility>
#include <vector>

namespace qv::crypto {
namespace {

using NamePtr = boost::shared_ptr<X509_NAME>;

// The JSON members a subject may carry and the name fields they fill, in the
// order the entries are added.
const std::pair<const char*, const char*> kJsonSubjectFields[] = {
    {"country", "C"},
    {"commonName", "CN"},
    {"organization", "O"},
    {"organizationUnit", "OU"},
    {"LocalityName", "L"},
    {"StateOrProvinceName", "ST"},
    {"StreetAddress", "street"},
};

// OpenSSL knows the street address only as "street" (or "streetAddress"); the
// conventional upper-case abbreviation would otherwise be rejected and the
// street silently lost.
const char* openssl_field_name(const std::string& field) {
    return field == "STREET" ? "street" : field.c_str();
}

// Appends one entry as a new relative distinguished name. A field OpenSSL does
// not know is skipped: the request is still made from the fields it does know.
void add_entry(X509_NAME* name, const std::string& field, const std::string& value) {
    X509_NAME_add_entry_by_txt(name, openssl_field_name(field), V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
}

void add_json_entries(X509_NAME* name, const std::string& text) {
    const json::JsonMembers members = json::read_json_object(text);
    for (const auto& [member, field] : kJsonSubjectFields) {
        const json::JsonValue& value = json::get_optional_value(members, json::kString, member);
        if (!value.is_null()) {
            add_entry(name, field, value.as_string());
        }
    }
}

void add_list_entries(X509_NAME* name, const std::string& text) {
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(",;"));
    for (std::string& piece : pieces) {
        boost::algorithm::trim(piece);
        std::vector<std::string> parts;
        boost::algorithm::split(parts, piece, boost::algorithm::is_any_of("="));
        if (parts.size() == 2) {
            add_entry(name, parts[0], parts[1]);
        }
    }
}

NamePtr create_dn(const std::string& text) {
    NamePtr name(X509_NAME_new(), X509_NAME_free);
    if (!name || text.empty()) {
        QV_THROW_WITH(qv::CertificateException, qv::FailedCall("create_dn"),
                      qv::ErrorText(name ? "empty subject" : "X509_NAME_new failed"));
    }
    if (text.front() == '{' && text.back() == '}') {
        add_json_entries(name.get(), text);
    } else {
        add_list_entries(name.get(), text);
    }
    return name;
}

std::string generate_cert_sign(const boost::shared_ptr<EVP_PKEY>& key, const std::string& subject) {
    RequestPtr request(X509_REQ_new());
    if (!request || X509_REQ_set_version(request.get(), 0) != 1) {
        QV_THROW_WITH(qv::CertificateException, qv::FailedCall("X509_REQ_new"), openssl_errors());
    }
    const NamePtr name = create_dn(subject);
    if (X509_REQ_set_subject_name(request.get(), name.get()) != 1 ||
        X509_REQ_set_pubkey(request.get(), key.get()) != 1 ||
        X509_REQ_sign(request.get(), key.get(), EVP_sha1()) <= 0) {
        QV_THROW_WITH(qv::CertificateException, qv::FailedCall("X509_REQ_sign"), openssl_errors());
    }

    BioPtr pem(BIO_new(BIO_s_mem()));
    if (!pem || PEM_write_bio_X509_REQ(pem.get(), request.get()) != 1) {
        QV_THROW_WITH(qv::CertificateException, qv::FailedCall("PEM_write_bio_X509_REQ"),
                      openssl_errors());
    }
    char* text = nullptr;
    const long length = BIO_get_mem_data(pem.get(), &text);
    return std::string(text, static_cast<size_t>(length));
}

}  // namespace

std::string RsaKeyPair::create_csr(const std::string& subject) const {
    return generate_cert_sign(key_, subject);
}

}  // namespace qv::crypto
