#pragma once
// Carries the PKI material a service sends between the authenticator and the
// PKI provider.

#include "crypto/protected_digits.hpp"

#include <boost/shared_ptr.hpp>

#include <string>

namespace qv::database {
class DatabaseConnection;
}

namespace qv::client_api {

// The bytes of a "PKI" item: its value without the first and the last character,
// Base64-decoded. Throws qv::ParseException for a value shorter than the two
// enclosing characters.
std::string decode_pki_value(const std::string& value);

class PkiHandler {
public:
    // Made from the owner's connection like the other PKI parts, though the
    // handler keeps nothing there: the PKI bytes live in memory only.
    explicit PkiHandler(qv::database::DatabaseConnection& database);

    // Keeps a new copy of `bytes`; an empty text keeps what was there.
    void set_pki_bytes(const std::string& bytes);
    // Empty until the service sent PKI bytes.
    boost::shared_ptr<const std::string> pki_bytes() const { return pki_bytes_; }

    qv::crypto::ProtectedDigits& digits() { return digits_; }
    void wipe_digits() { digits_.wipe(); }

private:
    boost::shared_ptr<const std::string> pki_bytes_;
    qv::crypto::ProtectedDigits digits_;
};

}  // namespace qv::client_api
