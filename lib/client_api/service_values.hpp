#pragma once
// What this agent and the authentication service it talks to must agree on. The
// build generates the definitions from the file TEVRIN_SERVICE_VALUES names; by
// default resources/service/service.json, the test values the service's test
// double reads too, so the two sides cannot drift apart in tests.

#include <array>

namespace qv::client_api::service {

// The id under which the handshake names the service's channel key.
extern const char kServerKeyId[];
// The service's channel key: an RSA-2048 SubjectPublicKeyInfo in DER.
extern const std::array<unsigned char, 294> kServerPublicKey;

// XORed into each channel's shared secret to give its encryption and MAC keys.
extern const std::array<unsigned char, 32> kEncryptionKeyMask;
extern const std::array<unsigned char, 32> kMacKeyMask;

// SHA-256 of the DER SubjectPublicKeyInfo of the service's TLS certificate key.
extern const std::array<unsigned char, 32> kCertificateKeyDigest;

// The API credential exists only as these parts until it is assembled at run time.
extern const std::array<unsigned char, 44> kCredentialPieceA;
extern const std::array<unsigned char, 44> kCredentialPieceB;
extern const std::array<unsigned char, 10> kCredentialKey;

}  // namespace qv::client_api::service
