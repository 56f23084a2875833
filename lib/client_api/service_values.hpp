#pragma once
// What this agent and the authentication service it talks to must agree on, and
// where the edition finds the service and its updates. The build generates the
// definitions from the file TEVRIN_SERVICE_VALUES names; by default
// resources/service/service.json, the test values the service's test double
// reads too, so the two sides cannot drift apart in tests.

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

// The hosts the edition reaches unless told otherwise: the service's endpoint,
// and the content-delivery and download hosts of the self-update. Whoever
// holds such a name can answer as the service or publish an update, so a
// build names hosts its maker owns; the test values name hosts under the
// reserved ".example", which resolve nowhere.
extern const char kApiHost[];
extern const char kUpdateDefaultHost[];
extern const char kUpdateFallbackHost[];

}  // namespace qv::client_api::service
