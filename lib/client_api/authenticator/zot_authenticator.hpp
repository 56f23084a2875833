#pragma once
// The authenticator of one server: wraps each application message in the secure
// channel, answers the service's challenge with the device fingerprint, applies
// what the service asks the agent to keep, and turns HTTP and application
// status into one verdict.

#include "client_api/authenticator/authenticator.hpp"
#include "client_api/authenticator/zot_challenge.hpp"
#include "client_api/channel/zot_channel.hpp"
#include "crypto/rsa.hpp"
#include "web/uri/uri.hpp"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::database {
class DatabaseConnection;
}
namespace qv::device::v5 {
class PropertyCollector;
}

namespace qv::client_api {

class PkiHandler;

// Seconds since 1970-01-01 UTC by the system clock.
std::int64_t system_clock_seconds();

class ZotAuthenticator : public Authenticator {
public:
    // Where the channel's lifetime is read from; tests move it at will.
    using Clock = std::function<std::int64_t()>;

    ZotAuthenticator(database::DatabaseConnection& database, const web::Uri& server,
                     const boost::uuids::uuid& device_id, device::v5::PropertyCollector& collector,
                     const std::string& key_id,
                     boost::shared_ptr<const crypto::RsaPublicKey> server_key,
                     boost::shared_ptr<PkiHandler> pki_handler, Clock clock = system_clock_seconds);

    void write_request(const web::HttpRequest& request, const std::string& body, std::ostream& out,
                       bool proximity) override;
    AuthenticatorVerdict handle_response(const web::HttpResponse& response, const std::string& body,
                                         std::ostream& out) override;
    int status() const override { return status_; }
    void set_device_id(const boost::uuids::uuid& device_id) override;

private:
    // What the last request carried. A reply is read as the answer to it: the
    // channel may have expired while the reply was on its way, and a data reply
    // read as a handshake reply would fail an exchange the service completed.
    enum class Sent { nothing, handshake, data };

    AuthenticatorVerdict handle_handshake_reply(const std::string& body);
    AuthenticatorVerdict handle_data_reply(const std::string& body, std::ostream& out);
    std::string fingerprint(const ZotChallenge& challenge);
    // Reads "CHAL" into the pending challenge; false when the payload has none.
    bool take_challenge(std::string_view payload);
    void apply_side_items(std::string_view payload);
    void store_device_id(std::string_view value);
    void store_persistent_value(std::string_view value);
    void keep_pki_bytes(std::string_view value);
    void start_enrolment(std::string_view subject);

    database::DatabaseConnection& database_;
    web::Uri server_;
    device::v5::PropertyCollector& collector_;
    ZotChannel channel_;
    std::optional<ZotChallenge> challenge_;
    int status_ = 3;
    boost::shared_ptr<PkiHandler> pki_handler_;
    Clock clock_;
    Sent sent_ = Sent::nothing;
};

// The application status in the "STAT" item of a payload. A missing item or
// field throws std::invalid_argument "Value not found.", a value that is not a
// 32-bit decimal number boost::bad_lexical_cast.
int read_application_status(std::string_view payload);

}  // namespace qv::client_api
