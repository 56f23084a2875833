#include "client_api/channel/zot_channel.hpp"

#include "client_api/channel/zot_parameters.hpp"
#include "client_api/service_values.hpp"
#include "core/compression.hpp"
#include "core/encoding.hpp"
#include "core/log.hpp"
#include "crypto/aes.hpp"
#include "crypto/digest.hpp"
#include "crypto/random.hpp"

#include <openssl/crypto.h>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

namespace qv::client_api {
namespace {

constexpr int kAesKeySize256 = 1;
constexpr int kPkcs7 = 1;
constexpr std::size_t kIvSize = crypto::kAesBlockSize;
constexpr std::size_t kMacSize = crypto::kSha256Size;

// The leading digits of the version text; other text reads as 0. Large numbers
// saturate instead of wrapping, so they stay above every version spoken here.
int parse_version(const std::string& text) {
    int version = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        version = std::min(version * 10 + (c - '0'), 1000);
    }
    return version;
}

// A decimal number made of digits only, without sign, that fits 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

// The channel life a "ttl:" grants, in seconds: decimal digits only. A life
// beyond kMaxTtlSeconds is held to it, so that neither a hostile nor a broken
// reply keeps a channel open for ever or overflows the expiry; the reply
// itself stays good, since the service has acted on the request by then.
std::optional<std::int64_t> parse_ttl(std::string_view text) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> seconds = parse_decimal(text);
    if (!seconds || *seconds > static_cast<std::uint64_t>(ZotChannel::kMaxTtlSeconds)) {
        return ZotChannel::kMaxTtlSeconds;  // more digits than 64 bits hold included
    }
    return static_cast<std::int64_t>(*seconds);
}

std::string as_string(const std::array<unsigned char, 32>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string aes_encrypt(const std::array<unsigned char, 32>& key, const std::string& iv,
                        const std::string& plain) {
    return crypto::AesKey(kAesKeySize256, key.data())
        .encrypt(plain, reinterpret_cast<const unsigned char*>(iv.data()), kPkcs7);
}

std::string aes_decrypt(const std::array<unsigned char, 32>& key, const std::string& iv,
                        const std::string& data) {
    return crypto::AesKey(kAesKeySize256, key.data())
        .decrypt(data, reinterpret_cast<const unsigned char*>(iv.data()), kPkcs7);
}

// Whether `mac_text` is the Base64 HMAC of `sealed` under `mac_key`. Compares
// in time independent of where the first difference lies, so a forger learns
// nothing from how fast a reply is refused.
bool mac_matches(const std::array<unsigned char, 32>& mac_key, const std::string& sealed,
                 const std::string& mac_text) {
    const std::string expected = crypto::hmac_sha256(as_string(mac_key), sealed);
    const std::string received = base64_decode(mac_text);
    return received.size() == expected.size() && expected.size() == kMacSize &&
           CRYPTO_memcmp(expected.data(), received.data(), kMacSize) == 0;
}

std::string counter_text(std::uint64_t counter) {
    return "counter:" + std::to_string(counter);
}

const char* refusal_text(ReplyRefusal refusal) {
    switch (refusal) {
        case ReplyRefusal::kNone:
            return "none";
        case ReplyRefusal::kMalformed:
            return "malformed";
        case ReplyRefusal::kVersion:
            return "protocol version above ours";
        case ReplyRefusal::kIv:
            return "IV not 16 bytes";
        case ReplyRefusal::kSeed:
            return "server seed does not decrypt";
        case ReplyRefusal::kSession:
            return "session id not the channel's";
        case ReplyRefusal::kMac:
            return "MAC does not hold";
        case ReplyRefusal::kCounter:
            return "counter not the next one";
        case ReplyRefusal::kLifetime:
            return "ttl not a decimal number";
        case ReplyRefusal::kPayload:
            return "payload does not decrypt or inflate";
    }
    return "unknown";
}

// The reply goes no further than a verdict of failure; the log keeps why.
void log_refusal(const char* reply, ReplyRefusal refusal) {
    log_message(kLogError,
                std::string("Refused the service's ") + reply + " reply: " + refusal_text(refusal));
}

}  // namespace

bool is_handshake_text(std::string_view body) {
    return body.starts_with("handshake:");
}

ZotChannel::ZotChannel(boost::shared_ptr<const crypto::RsaPublicKey> server_key, std::string key_id,
                       const DeviceId& device_id)
    : server_key_(std::move(server_key)), key_id_(std::move(key_id)), device_id_(device_id) {}

ZotChannel::~ZotChannel() {
    OPENSSL_cleanse(client_seed_.data(), client_seed_.size());
    OPENSSL_cleanse(encryption_key_.data(), encryption_key_.size());
    OPENSSL_cleanse(mac_key_.data(), mac_key_.size());
}

void ZotChannel::reset() {
    session_id_.clear();
    counter_ = 0;
    crypto::random_fill(client_seed_.data(), static_cast<int>(client_seed_.size()));
    expiry_.reset();
}

bool ZotChannel::is_open(std::int64_t now) const {
    return !session_id_.empty() && (!expiry_ || now < *expiry_);
}

std::string ZotChannel::write_handshake() {
    reset();
    const std::string secret =
        boost::uuids::to_string(device_id_) + "|" + base64_encode(as_string(client_seed_));
    const std::string ciphertext = server_key_->encrypt(secret, crypto::oaep, std::string());
    return "handshake:" + base64_encode(ciphertext) + ";protocolVersion:1" +
           ";latestSupportedVersion:" + std::to_string(kHighestProtocolVersion) +
           ";label:" + key_id_;
}

int ZotChannel::read_handshake_reply(std::string_view body, std::string& payload) {
    bool read = false;
    try {
        read = try_read_handshake_reply(body, payload);
    } catch (...) {
        read = false;
    }
    // The seed answers exactly one reply: a second reply to the same handshake
    // finds nothing to derive keys from.
    client_seed_.fill(0);
    if (!read) {
        log_refusal("handshake", refusal_);
    }
    return read ? 0 : 1;
}

bool ZotChannel::try_read_handshake_reply(std::string_view body, std::string& payload) {
    // Each check names itself before it runs: a failure, thrown or returned,
    // leaves the refusal of the check that made it.
    refusal_ = ReplyRefusal::kMalformed;
    if (std::all_of(client_seed_.begin(), client_seed_.end(),
                    [](unsigned char b) { return b == 0; })) {
        return false;
    }
    const ZotParameters fields(body);
    const std::string& seed_text = fields.get_value("serverSeed:");
    const std::string& iv_text = fields.get_value("iv:");
    const std::string& counter_data = fields.get_value("zotData:");
    const std::string& accept_data = fields.get_value("serverAcceptData:");
    const std::string& session_id = fields.get_value("sid:");
    const int version = parse_version(fields.get_value("protocolVersion:"));
    const std::string* ttl_text = version >= 4 ? &fields.get_value("ttl:") : nullptr;
    const std::string& mac_text = fields.get_value("mac:");
    if (session_id.empty()) {
        return false;
    }
    refusal_ = ReplyRefusal::kVersion;
    if (version > kHighestProtocolVersion) {
        return false;
    }

    refusal_ = ReplyRefusal::kIv;
    const std::string iv = base64_decode(iv_text);
    if (iv.size() != kIvSize) {
        return false;
    }
    refusal_ = ReplyRefusal::kSeed;
    const std::string server_seed = aes_decrypt(client_seed_, iv, base64_decode(seed_text));
    if (server_seed.size() != client_seed_.size()) {
        return false;
    }

    Key encryption_key;
    Key mac_key;
    for (std::size_t i = 0; i < client_seed_.size(); ++i) {
        const unsigned char secret = client_seed_[i] ^ static_cast<unsigned char>(server_seed[i]);
        encryption_key[i] = secret ^ service::kEncryptionKeyMask[i];
        mac_key[i] = secret ^ service::kMacKeyMask[i];
    }
    refusal_ = ReplyRefusal::kMac;
    if (!mac_matches(
            mac_key,
            seed_text + accept_data + counter_data + iv_text + session_id + std::to_string(version),
            mac_text)) {
        return false;
    }

    // "ttl:" is not under the MAC, so it is believed only from a reply whose MAC
    // holds, and only up to kMaxTtlSeconds.
    refusal_ = ReplyRefusal::kLifetime;
    std::optional<std::int64_t> expiry;
    if (!read_expiry(ttl_text, expiry)) {
        return false;
    }
    refusal_ = ReplyRefusal::kCounter;
    const ZotParameters counter_fields(
        aes_decrypt(encryption_key, iv, base64_decode(counter_data)));
    std::optional<std::uint64_t> counter = parse_decimal(counter_fields.get_value("counter:"));
    if (!counter) {
        return false;
    }

    refusal_ = ReplyRefusal::kPayload;
    encryption_key_ = encryption_key;
    mac_key_ = mac_key;
    protocol_version_ = version;
    payload = open_payload(accept_data, iv);
    counter_ = *counter;
    expiry_ = expiry;
    session_id_ = session_id;
    refusal_ = ReplyRefusal::kNone;
    return true;
}

std::string ZotChannel::write_data_request(const std::string& payload) {
    std::string iv(kIvSize, '\0');
    crypto::random_fill(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size()));
    const std::string transmit_data = base64_encode(aes_encrypt(
        encryption_key_, iv, protocol_version_ >= 3 ? gzip_compress(payload) : payload));
    ++counter_;
    const std::string counter_data =
        base64_encode(aes_encrypt(encryption_key_, iv, counter_text(counter_)));
    const std::string iv_text = base64_encode(iv);
    const std::string version = std::to_string(protocol_version_);
    const std::string mac = base64_encode(crypto::hmac_sha256(
        as_string(mac_key_), transmit_data + counter_data + iv_text + session_id_ + version));
    return "transmitData:" + transmit_data + ";zotData:" + counter_data + ";iv:" + iv_text +
           ";sid:" + session_id_ + ";protocolVersion:" + version + ";mac:" + mac;
}

int ZotChannel::read_data_reply(std::string_view body, std::string& payload) {
    bool read = false;
    try {
        read = try_read_data_reply(body, payload);
    } catch (...) {
        read = false;
    }
    // Whatever went wrong, the next request starts over with a handshake.
    if (!read) {
        log_refusal("data", refusal_);
        reset();
    }
    return read ? 0 : 1;
}

bool ZotChannel::try_read_data_reply(std::string_view body, std::string& payload) {
    refusal_ = ReplyRefusal::kMalformed;
    const ZotParameters fields(body);
    const std::string& transmit_data = fields.get_value("transmitData:");
    const std::string& counter_data = fields.get_value("zotData:");
    const std::string& iv_text = fields.get_value("iv:");
    const std::string& session_id = fields.get_value("sid:");
    const std::string* ttl_text = protocol_version_ >= 4 ? &fields.get_value("ttl:") : nullptr;
    const std::string& mac_text = fields.get_value("mac:");
    refusal_ = ReplyRefusal::kSession;
    if (session_id_.empty() || session_id != session_id_) {
        return false;
    }

    // Nothing of the reply is decrypted or believed before its MAC holds.
    refusal_ = ReplyRefusal::kMac;
    if (!mac_matches(
            mac_key_,
            transmit_data + counter_data + iv_text + session_id + std::to_string(protocol_version_),
            mac_text)) {
        return false;
    }

    refusal_ = ReplyRefusal::kIv;
    const std::string iv = base64_decode(iv_text);
    if (iv.size() != kIvSize) {
        return false;
    }
    refusal_ = ReplyRefusal::kCounter;
    if (aes_decrypt(encryption_key_, iv, base64_decode(counter_data)) !=
        counter_text(counter_ + 1)) {
        return false;
    }
    refusal_ = ReplyRefusal::kLifetime;
    std::optional<std::int64_t> expiry;
    if (!read_expiry(ttl_text, expiry)) {
        return false;
    }
    refusal_ = ReplyRefusal::kPayload;
    payload = open_payload(transmit_data, iv);
    ++counter_;
    expiry_ = expiry;
    refusal_ = ReplyRefusal::kNone;
    return true;
}

bool ZotChannel::read_expiry(const std::string* ttl_text,
                             std::optional<std::int64_t>& expiry) const {
    expiry.reset();
    if (!ttl_text) {
        return true;
    }
    const std::optional<std::int64_t> ttl = parse_ttl(*ttl_text);
    if (!ttl) {
        return false;
    }
    expiry = time_base_ + *ttl;
    return true;
}

std::string ZotChannel::open_payload(const std::string& data, const std::string& iv) const {
    std::string plain = aes_decrypt(encryption_key_, iv, base64_decode(data));
    // Inflating stops at kMaximumInflatedSize: a small reply cannot make the
    // agent allocate without bound.
    if (protocol_version_ > 2) {
        return gzip_decompress(plain);
    }
    return plain;
}

}  // namespace qv::client_api
