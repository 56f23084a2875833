// Feeds untrusted bytes to the readers of the secure channel: the field text, the
// item walk and both reply readers. An input that starts with "!" is sealed
// first, by a stand-in service holding the channel's keys, so that the readers'
// work behind the MAC check (counter, lifetime, decrypting, inflating) is reached
// too: there the input is a version byte, then the "ttl:" text, the counter text
// and the payload bytes, separated by NUL.

#include "client_api/channel/tlv.hpp"
#include "client_api/channel/zot_channel.hpp"
#include "client_api/channel/zot_parameters.hpp"
#include "client_api/service_values.hpp"
#include "core/compression.hpp"
#include "core/encoding.hpp"
#include "crypto/aes.hpp"
#include "crypto/digest.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

using qv::client_api::ZotChannel;
using qv::client_api::ZotParameters;
using Key = std::array<unsigned char, 32>;

constexpr std::int64_t kNow = 1'800'000'000;
// These 16 bytes are the IV for every encrypt call below and are also sent base64-encoded in each
// "iv:" field.
const std::string kIv = "0123456789abcdef";

// The service's key pair, made once per run: the agent's real key has its
// private half only in the test fixtures.
struct ServiceKey {
    // EVP_RSA_gen makes a fresh 2048-bit pair owned by `pair`; i2d_PUBKEY allocates the DER buffer
    // itself because `der` starts null, so it is released with OPENSSL_free once the public key
    // object is built.
    ServiceKey() : pair(EVP_RSA_gen(2048), EVP_PKEY_free) {
        unsigned char* der = nullptr;
        const int length = i2d_PUBKEY(pair.get(), &der);
        if (length <= 0) {
            std::abort();
        }
        public_key = boost::make_shared<const qv::crypto::RsaPublicKey>(der, length);
        OPENSSL_free(der);
    }

    // The client seed a handshake text carries.
    Key client_seed(const std::string& handshake) const {
        // The "handshake:" field is base64 of an RSA-OAEP ciphertext, which only the private half
        // held in `pair` can open.
        const std::string sealed =
            qv::base64_decode(ZotParameters(handshake).get_value("handshake:"));
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new(pair.get(), nullptr), EVP_PKEY_CTX_free);
        // 256 bytes is the modulus size of a 2048-bit key, so any OAEP plaintext fits.
        unsigned char plain[256];
        std::size_t length = sizeof plain;
        if (EVP_PKEY_decrypt_init(context.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
            EVP_PKEY_decrypt(context.get(), plain, &length,
                             reinterpret_cast<const unsigned char*>(sealed.data()),
                             sealed.size()) <= 0) {
            std::abort();  // the channel wrote a handshake its own service cannot read
        }
        const std::string secret(reinterpret_cast<const char*>(plain), length);
        // The seed is the base64 text after the first '|'. Without a '|', find returns npos, npos
        // + 1 wraps to 0, and the whole text is decoded.
        const std::string seed = qv::base64_decode(secret.substr(secret.find('|') + 1));
        Key key{};
        // Anything other than exactly 32 seed bytes cannot key the channel, so the run stops.
        if (seed.size() != key.size()) {
            std::abort();
        }
        std::copy(seed.begin(), seed.end(), key.begin());
        return key;
    }

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pair;
    boost::shared_ptr<const qv::crypto::RsaPublicKey> public_key;
};

std::string encrypt(const Key& key, const std::string& plain) {
    return qv::base64_encode(
        qv::crypto::AesKey(1, key.data())
            .encrypt(plain, reinterpret_cast<const unsigned char*>(kIv.data()), 1));
}

std::string mac(const Key& key, const std::string& text) {
    return qv::base64_encode(qv::crypto::hmac_sha256(std::string(key.begin(), key.end()), text));
}

// Runs the field parser (listing pairs, then looking up each key), the item walk for four tags,
// and both reply readers on the bytes as they came.
void read_raw(std::string_view input, const ServiceKey& service) {
    const ZotParameters fields(input);
    for (const auto& pair : fields.pairs()) {
        fields.find(pair.first);
    }
    for (std::uint32_t tag : {qv::client_api::kTagStat, qv::client_api::kTagChal,
                              qv::client_api::kTagData, qv::client_api::kTagPki}) {
        qv::client_api::tlv_find(input, tag);
    }

    std::string payload;
    // The handshake is written first so that the replies are read by a channel that has sent its
    // request. A zero from either reader means the reply was accepted, which unsealed bytes must
    // never achieve.
    ZotChannel channel(service.public_key, "1", {});
    channel.write_handshake();
    if (channel.read_handshake_reply(input, payload) == 0) {
        std::abort();  // unsealed
    }
    if (channel.read_data_reply(input, payload) == 0) {
        std::abort();  // closed
    }
}

void read_sealed(std::string_view input, const ServiceKey& service) {
    if (input.empty()) {
        return;
    }
    const int version = static_cast<unsigned char>(input[0]) % 8;
    std::string parts[3];
    input.remove_prefix(1);
    // Each part ends at the next NUL or at the end. Example: "60\0counter:3\0q\0xyz" gives ttl
    // "60", counter "counter:3", data "q" and payload "xyz". Missing NULs leave the later parts
    // empty.
    for (std::string& part : parts) {
        const std::size_t end = std::min(input.find('\0'), input.size());
        part = input.substr(0, end);
        input.remove_prefix(std::min(end + 1, input.size()));
    }
    const auto& [ttl, counter, data] = parts;
    const std::string payload_data(input);

    ZotChannel channel(service.public_key, "1", {});
    channel.set_time_base(kNow);
    const Key client_seed = service.client_seed(channel.write_handshake());
    // The server seed is 7 followed by 31 zero bytes. Each key byte is the XOR of both seeds and
    // that key's mask.
    const Key server_seed{7};
    Key encryption_key;
    Key mac_key;
    for (std::size_t i = 0; i < client_seed.size(); ++i) {
        encryption_key[i] =
            client_seed[i] ^ server_seed[i] ^ qv::client_api::service::kEncryptionKeyMask[i];
        mac_key[i] = client_seed[i] ^ server_seed[i] ^ qv::client_api::service::kMacKeyMask[i];
    }
    const std::string seed_text =
        encrypt(client_seed, std::string(server_seed.begin(), server_seed.end()));
    const std::string accept_text = encrypt(encryption_key, payload_data);
    const std::string counter_text = encrypt(encryption_key, counter);
    const std::string iv_text = qv::base64_encode(kIv);
    const std::string sid = "session";
    const std::string version_text = std::to_string(version);
    // The ttl field is outside the MAC, so fuzzed ttl text reaches the lifetime check behind a
    // valid MAC.
    const std::string reply =
        "serverSeed:" + seed_text + ";serverAcceptData:" + accept_text +
        ";zotData:" + counter_text + ";iv:" + iv_text + ";sid:" + sid +
        ";protocolVersion:" + version_text + ";ttl:" + ttl + ";mac:" +
        mac(mac_key, seed_text + accept_text + counter_text + iv_text + sid + version_text);
    std::string payload;
    // A non-zero result means the reply was refused, which is allowed for any input.
    if (channel.read_handshake_reply(reply, payload) != 0) {
        return;
    }
    // An accepted reply has either no expiry or one inside the window, and an inflated payload
    // within kMaximumInflatedSize.
    const bool lifetime_bounded =
        !channel.expiry() ||
        (*channel.expiry() >= kNow && *channel.expiry() <= kNow + ZotChannel::kMaxTtlSeconds);
    if (version > ZotChannel::kHighestProtocolVersion || !lifetime_bounded ||
        payload.size() > qv::kMaximumInflatedSize) {
        std::abort();
    }

    // The data reply answering the next request, sealed the same way.
    channel.write_data_request(data);
    const std::string transmit_text = encrypt(encryption_key, payload_data);
    // The reply carries the counter the channel should expect next, one above its current value
    // after the request.
    const std::string next_counter =
        encrypt(encryption_key, "counter:" + std::to_string(channel.counter() + 1));
    const std::string data_reply =
        "transmitData:" + transmit_text + ";zotData:" + next_counter + ";iv:" + iv_text +
        ";sid:" + sid + ";ttl:" + ttl +
        ";mac:" + mac(mac_key, transmit_text + next_counter + iv_text + sid + version_text);
    // Any result is allowed here; the read only has to finish without crashing.
    channel.read_data_reply(data_reply, payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once per process, so every input reuses one key pair.
    static const ServiceKey service;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // A leading "!" selects the sealed path and is dropped before the bytes are parsed.
    if (!input.empty() && input.front() == '!') {
        read_sealed(input.substr(1), service);
    } else {
        read_raw(input, service);
    }
    return 0;
}
