#pragma once
// The secure channel to the authentication service, inside the HTTPS body: a
// handshake that carries a fresh client seed under the service's RSA key, then
// data texts whose payloads are AES-256-CBC encrypted (gzip-compressed from
// protocol version 3 on), numbered by a counter and sealed with HMAC-SHA256.

#include "crypto/rsa.hpp"

#include <boost/shared_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::client_api {

// The check at which a reply was refused; the log names it too.
enum class ReplyRefusal {
    kNone,       // the last reply was read
    kMalformed,  // a field missing or not Base64, or no handshake waiting for a reply
    kVersion,    // a protocol version above ours
    kIv,         // an IV that is not 16 bytes
    kSeed,       // a server seed that does not decrypt to 32 bytes
    kSession,    // a session id that is not the channel's
    kMac,        // a MAC that does not hold
    kCounter,    // a counter that is not the next one
    kLifetime,   // a "ttl:" that is not a decimal number
    kPayload,    // a payload that does not decrypt or inflate
};

// Whether `body` is a handshake text, rather than a data text.
bool is_handshake_text(std::string_view body);

class ZotChannel {
public:
    using DeviceId = boost::uuids::uuid;

    // The highest protocol version this agent speaks; a service that picks a
    // higher one is refused.
    static constexpr int kHighestProtocolVersion = 5;
    // Longest channel life a reply may grant; a longer "ttl:" is held to it.
    static constexpr std::int64_t kMaxTtlSeconds = 30 * 24 * 3600;

    ZotChannel(boost::shared_ptr<const crypto::RsaPublicKey> server_key, std::string key_id,
               const DeviceId& device_id);
    ~ZotChannel();
    ZotChannel(const ZotChannel&) = delete;
    ZotChannel& operator=(const ZotChannel&) = delete;

    // Closes the channel and draws the client seed of the next handshake.
    void reset();
    // Open while a session id is set and `now` (seconds since 1970) is before
    // the expiry, if the service set one. A "ttl:" of 0 closes the channel at
    // once: the reply that brought it is read, and the next request handshakes.
    bool is_open(std::int64_t now) const;
    // The moment the current request is written; a reply's "ttl:" counts from it.
    void set_time_base(std::int64_t now) { time_base_ = now; }
    int protocol_version() const { return protocol_version_; }
    void set_device_id(const DeviceId& device_id) { device_id_ = device_id; }

    const std::string& session_id() const { return session_id_; }
    std::uint64_t counter() const { return counter_; }
    // The end of the channel's life; none when the service set no limit.
    std::optional<std::int64_t> expiry() const { return expiry_; }
    // Why the last reply read was refused; kNone after one that was read.
    ReplyRefusal last_refusal() const { return refusal_; }

    // Resets the channel and returns the handshake text. RSA failures throw.
    std::string write_handshake();
    // 0 when `body` is a genuine reply to the handshake last written: the channel
    // is then open and `payload` holds the reply's item stream. 1 otherwise, and
    // the channel stays closed; no reading failure escapes as an exception.
    int read_handshake_reply(std::string_view body, std::string& payload);

    // The data text carrying `payload` with the next counter value.
    std::string write_data_request(const std::string& payload);
    // 0 when `body` is the genuine reply to the last data request, with its
    // payload; 1 otherwise, and the channel is closed.
    int read_data_reply(std::string_view body, std::string& payload);

private:
    using Key = std::array<unsigned char, 32>;

    bool try_read_handshake_reply(std::string_view body, std::string& payload);
    bool try_read_data_reply(std::string_view body, std::string& payload);
    // The end of life a reply's "ttl:" grants, counted from the time base; none
    // for a reply without one (`ttl_text` null). False for a "ttl:" that is not
    // a decimal number.
    bool read_expiry(const std::string* ttl_text, std::optional<std::int64_t>& expiry) const;
    std::string open_payload(const std::string& data, const std::string& iv) const;

    boost::shared_ptr<const crypto::RsaPublicKey> server_key_;
    std::string key_id_;
    DeviceId device_id_;
    std::uint64_t counter_ = 0;
    // Drawn anew by reset(); zeroed once a handshake reply has been read, so
    // that no second reply can derive keys from it.
    Key client_seed_{};
    Key encryption_key_{};
    Key mac_key_{};
    std::string session_id_;
    int protocol_version_ = 0;
    std::optional<std::int64_t> expiry_;
    std::int64_t time_base_ = 0;
    ReplyRefusal refusal_ = ReplyRefusal::kNone;
};

}  // namespace qv::client_api
