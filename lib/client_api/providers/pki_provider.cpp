#include "client_api/providers/pki_provider.hpp"

#include "core/encoding.hpp"
#include "core/exception.hpp"
#include "core/scrambled_strings.hpp"
#include "crypto/aes.hpp"
#include "crypto/key_derivation.hpp"
#include "crypto/key_pair.hpp"
#include "crypto/random.hpp"
#include "database/data_store_values.hpp"
#include "database/passphrase.hpp"

namespace qv::client_api {

namespace {

using qv::crypto::SecureString;

// The exponent masked with the pad: what the service receives, no secret by itself.
std::string mask(const SecureString& exponent, const SecureString& pad) {
    std::string result(exponent.size(), '\0');
    for (std::size_t i = 0; i < exponent.size(); ++i) {
        result[i] = static_cast<char>(exponent[i] ^ pad[i]);
    }
    return result;
}

// One byte with the number of random bytes put in front of the pad, then the
// pad so filled up, encrypted under `key` with the program's IV.
std::string encrypt_pad(const SecureString& pad, const SecureString& key) {
    int count = 0;
    const SecureString filled = qv::crypto::pad_with_random(pad, count, qv::crypto::kAesBlockSize);
    const qv::crypto::AesKey aes(0, reinterpret_cast<const unsigned char*>(key.data()));
    return static_cast<char>(count) +
           aes.encrypt(reinterpret_cast<const unsigned char*>(filled.data()),
                       static_cast<int>(filled.size()), qv::database::kProgramIv.data(), 0);
}

}  // namespace

PkiProvider::PkiProvider(qv::database::DatabaseConnection& database) : database_(database) {}

std::string PkiProvider::name() const {
    return scrambled_string(ScrambledString::pki_provider);
}

void PkiProvider::take_digits(const qv::crypto::ProtectedDigits& digits) {
    digits_ = digits;
}

void PkiProvider::set_subject(const std::string& subject) {
    subject_ = subject;
}

void PkiProvider::collect_properties(qv::device::v5::PropertyBuilder& builder) {
    if (subject_.empty()) {
        end_enrolment();
        return;
    }

    const qv::crypto::RsaKeyPair key_pair;
    // The private exponent and its pad live in memory that is wiped when freed.
    SecureString exponent;
    std::string modulus;
    if (!key_pair.export_key(exponent, modulus)) {
        QV_THROW(qv::CertificateException, "the new key cannot be exported");
    }
    // A subject the request cannot be made from must fail before the stored
    // material of the earlier enrolment is replaced.
    const std::string request = key_pair.create_csr(subject_);

    // The exponent leaves only masked, and only its pad is kept, encrypted.
    const SecureString pad = qv::crypto::random_secret<SecureString>(exponent.size());
    const std::string masked = mask(exponent, pad);
    SecureString key_material = digits_.reveal();
    key_material.append(masked);
    const SecureString key = qv::crypto::derive_key(key_material);

    using qv::database::DeleteValue;
    using qv::database::StoreValue;
    StoreValue(database_, scrambled_string(ScrambledString::pki_pad_path),
               base64_encode(encrypt_pad(pad, key)));
    StoreValue(database_, scrambled_string(ScrambledString::pki_modulus_path),
               base64_encode(modulus));
    DeleteValue(database_, scrambled_string(ScrambledString::pki_deleted_path_1));
    DeleteValue(database_, scrambled_string(ScrambledString::pki_deleted_path_2));

    builder.begin_item();
    builder.add_property(scrambled_string(ScrambledString::pki_request_key), request);
    builder.add_property(scrambled_string(ScrambledString::pki_exponent_key),
                         base64_encode(masked));
    end_enrolment();
}

void PkiProvider::end_enrolment() {
    digits_.wipe();
    subject_.clear();
}

}  // namespace qv::client_api
