#pragma once
// Enrols a new client key pair when the service asks for one: the next
// fingerprint after a request carries a certificate request and the masked
// private exponent, while only an encrypted pad and the modulus stay behind.

#include "crypto/protected_digits.hpp"
#include "device/property_provider.hpp"

#include <string>

namespace qv::database {
class DatabaseConnection;
}

namespace qv::client_api {

class PkiProvider : public qv::device::v5::PropertyProvider {
public:
    // `database` must outlive the provider.
    explicit PkiProvider(qv::database::DatabaseConnection& database);

    std::string name() const override;

    // Replaces its digits by a copy of `digits`.
    void take_digits(const qv::crypto::ProtectedDigits& digits);
    // Makes an enrolment pending for the certificate-request subject `subject`.
    void set_subject(const std::string& subject);

protected:
    // Nothing while no enrolment is pending. Otherwise enrols a new key and ends
    // the pending state; a failure throws and leaves it pending.
    void collect_properties(qv::device::v5::PropertyBuilder& builder) override;

private:
    void end_enrolment();

    qv::database::DatabaseConnection& database_;
    qv::crypto::ProtectedDigits digits_;
    std::string subject_;
};

}  // namespace qv::client_api
