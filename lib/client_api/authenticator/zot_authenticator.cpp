/*
 * Implements the authenticator of one server as a two-call cycle: write_request writes either a
 * handshake (channel not open) or a data request carrying the application body and any pending
 * challenge's fingerprint, and handle_response reads the reply as the answer to whatever was
 * written. Two pieces of state link the calls: sent_, set by write_request and consumed once by
 * handle_response, and challenge_, taken from a reply and spent by the next data request. Data
 * replies may also carry side items, which are stored before the application status is turned into
 * a verdict. Each write_request must be followed by at most one handle_response for its reply.
 */
#include "client_api/authenticator/zot_authenticator.hpp"

#include "client_api/channel/tlv.hpp"
#include "client_api/channel/zot_parameters.hpp"
#include "client_api/providers/pki_handler.hpp"
#include "client_api/providers/pki_provider.hpp"
#include "client_api/providers/server_properties_provider.hpp"
#include "core/exception.hpp"
#include "core/log.hpp"
#include "core/scrambled_strings.hpp"
#include "database/server_table.hpp"
#include "device/persistent_property_provider.hpp"
#include "device/property_collector.hpp"
#include "json/json_value.hpp"

#include <boost/lexical_cast.hpp>
#include <boost/uuid/string_generator.hpp>

#include <chrono>
#include <sstream>
#include <utility>

namespace qv::client_api {
namespace {

constexpr int kHttpOk = 200;
constexpr int kHttpSessionEnded = 440;

constexpr int kStatusDone = 0;
constexpr int kStatusChallenge = 1;
constexpr int kStatusNotAuthenticated = 2;
// Status 3 on a data reply yields Done with nothing written to `out`, so ApiClient keeps an empty
// response body and reports status 3.
constexpr int kStatusNoData = 3;
constexpr int kStatusNotAuthorised = 4;
constexpr int kStatusInsufficientPermissions = 5;

void log_invalid_status(int status) {
    LogFormat(kLogError, "Invalid application status code %1%", std::to_string(status));
}

}  // namespace

std::int64_t system_clock_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Finds the "STAT" item, parses it as parameters and converts its "status:" field. Any throw
// leaves handle_response, and ApiClient::handle_post catches it and ends the exchange with that
// error.
int read_application_status(std::string_view payload) {
    const std::string_view stat = tlv_find(payload, kTagStat);
    const ZotParameters parameters(stat);
    return boost::lexical_cast<int>(parameters.get_value("status:"));
}

ZotAuthenticator::ZotAuthenticator(database::DatabaseConnection& database, const web::Uri& server,
                                   const boost::uuids::uuid& device_id,
                                   device::v5::PropertyCollector& collector,
                                   const std::string& key_id,
                                   boost::shared_ptr<const crypto::RsaPublicKey> server_key,
                                   boost::shared_ptr<PkiHandler> pki_handler, Clock clock)
    : database_(database),
      server_(server),
      collector_(collector),
      channel_(std::move(server_key), key_id, device_id),
      pki_handler_(std::move(pki_handler)),
      clock_(std::move(clock)) {}

void ZotAuthenticator::set_device_id(const boost::uuids::uuid& device_id) {
    channel_.set_device_id(device_id);
}

void ZotAuthenticator::write_request(const web::HttpRequest&, const std::string& body,
                                     std::ostream& out, bool) {
    sent_ = Sent::nothing;  // until a request has been written in full
    // The time base is set on every request, before the channel's openness is tested against the
    // same clock.
    channel_.set_time_base(clock_());
    if (!channel_.is_open(clock_())) {
        // The message waits for the next request of the exchange; so does a
        // pending challenge.
        out << channel_.write_handshake();
        sent_ = Sent::handshake;
        return;
    }

    std::ostringstream payload;
    // A challenge from the last reply is answered in this data request, alongside the body. It is
    // reset only after the request is written, so it survives a throw from fingerprint() or the
    // channel write, and sent_ then stays nothing.
    if (challenge_) {
        tlv_append(payload, kTagChal, fingerprint(*challenge_));
    }
    tlv_append(payload, kTagData, body);
    out << channel_.write_data_request(payload.str());
    challenge_.reset();
    sent_ = Sent::data;
}

std::string ZotAuthenticator::fingerprint(const ZotChallenge& challenge) {
    device::v5::PropertyRequest request;
    request.provider_names = challenge.provider_names;
    if (challenge.parameters) {
        request.parameters = *challenge.parameters;
    }
    return json::write_json_value(device::v5::to_json(collector_.collect(server_.text(), request)));
}

AuthenticatorVerdict ZotAuthenticator::handle_response(const web::HttpResponse& response,
                                                       const std::string& body, std::ostream& out) {
    // Clearing sent_ here makes the reply count once: a second call for the same request sees
    // Sent::nothing and, with HTTP 200, yields Failed.
    const Sent sent = std::exchange(sent_, Sent::nothing);
    const int http_status = response.status_code();
    // Gateway statuses are judged before what was sent; ApiClient turns NetworkError into a
    // web::ProxyException.
    if (http_status == 502 || http_status == 503 || http_status == 504) {
        return AuthenticatorVerdict::NetworkError;
    }
    if (http_status == kHttpSessionEnded) {
        // The service dropped the channel: start over with a handshake. A
        // handshake refused the same way cannot be helped by another one.
        if (sent != Sent::data) {
            return AuthenticatorVerdict::Failed;
        }
        // With the channel reset, the next write_request finds it closed and writes a handshake.
        // ApiClient counts these, so repeated 440 replies stop at its handshake bound.
        channel_.reset();
        return AuthenticatorVerdict::Resend;
    }
    if (http_status != kHttpOk) {
        return AuthenticatorVerdict::Failed;
    }
    // Sent::nothing means no request was written in full since the last reply, so a 200 reply has
    // nothing to answer and fails.
    switch (sent) {
        case Sent::handshake:
            return handle_handshake_reply(body);
        case Sent::data:
            return handle_data_reply(body, out);
        case Sent::nothing:
            break;
    }
    return AuthenticatorVerdict::Failed;
}

AuthenticatorVerdict ZotAuthenticator::handle_handshake_reply(const std::string& body) {
    std::string payload;
    // Any nonzero result from the channel read fails the exchange; no status is read.
    if (channel_.read_handshake_reply(body, payload) != 0) {
        return AuthenticatorVerdict::Failed;
    }
    // A handshake reply must carry status 0; for example, status 1 here is logged and fails,
    // unlike a data reply, where status 1 means a challenge.
    const int status = read_application_status(payload);
    if (status != kStatusDone) {
        log_invalid_status(status);
        return AuthenticatorVerdict::Failed;
    }
    // A handshake always needs a challenge to proceed: a reply without a non-empty "CHAL" item
    // fails, and one with it makes ApiClient resend, which writes the data request now that the
    // channel is open.
    return take_challenge(payload) ? AuthenticatorVerdict::Resend : AuthenticatorVerdict::Failed;
}

AuthenticatorVerdict ZotAuthenticator::handle_data_reply(const std::string& body,
                                                         std::ostream& out) {
    std::string payload;
    if (channel_.read_data_reply(body, payload) != 0) {
        return AuthenticatorVerdict::Failed;
    }
    // Side items are applied before the status is read, so they are kept even when the reply then
    // ends as NotAuthenticated, Failed or a throw from read_application_status.
    apply_side_items(payload);

    // Stored for every data reply, not only Done, so ApiClient's reply description shows the
    // refused status.
    status_ = read_application_status(payload);
    switch (status_) {
        case kStatusDone:
            out << tlv_find(payload, kTagData);
            return AuthenticatorVerdict::Done;
        case kStatusChallenge:
            return take_challenge(payload) ? AuthenticatorVerdict::Resend
                                           : AuthenticatorVerdict::Failed;
        case kStatusNotAuthenticated:
        case kStatusNotAuthorised:
            return AuthenticatorVerdict::NotAuthenticated;
        case kStatusNoData:
            return AuthenticatorVerdict::Done;
        case kStatusInsufficientPermissions:
            // Status 5 counts as insufficient permissions only on channels of protocol version 5
            // or later; on older ones it fails like an unknown status.
            return channel_.protocol_version() >= 5 ? AuthenticatorVerdict::InsufficientPermissions
                                                    : AuthenticatorVerdict::Failed;
        default:
            log_invalid_status(status_);
            return AuthenticatorVerdict::Failed;
    }
}

bool ZotAuthenticator::take_challenge(std::string_view payload) {
    // An empty "CHAL" value counts as no challenge, and the pending one is left untouched.
    const std::string_view text = tlv_find(payload, kTagChal);
    if (text.empty()) {
        return false;
    }
    challenge_ = parse_challenge(std::string(text));
    return true;
}

// A side item counts only with a value; an empty one is the same as none.
void ZotAuthenticator::apply_side_items(std::string_view payload) {
    // Server properties are stored under the server's host, on every channel version.
    if (const std::string_view properties = tlv_find(payload, kTagSetp); !properties.empty()) {
        store_server_properties(database_, server_.host(),
                                json::read_json_object(std::string(properties)));
    }
    // Version 1 channels know only server properties.
    if (channel_.protocol_version() < 2) {
        return;
    }
    if (const std::string_view value = tlv_find(payload, kTagDeid); !value.empty()) {
        store_device_id(value);
    }
    if (const std::string_view value = tlv_find(payload, kTagPers); !value.empty()) {
        store_persistent_value(value);
    }
    if (const std::string_view value = tlv_find(payload, kTagPki); !value.empty()) {
        keep_pki_bytes(value);
    }
    if (const std::string_view value = tlv_find(payload, kTagCsr); !value.empty()) {
        start_enrolment(value);
    }
}

void ZotAuthenticator::store_device_id(std::string_view value) {
    // Every later authenticator for this server reads the stored id back as a
    // UUID; one it cannot read would end every later exchange with the server.
    const std::string text(value);
    // The value is parsed only to check it; the original text, not a re-formatted UUID, is what
    // gets stored.
    try {
        boost::uuids::string_generator()(text);
    } catch (const std::exception&) {
        LogText(kLogError, "Ignored a device id that is not a UUID");
        return;
    }
    database::server_put_string(database_, server_.host(), "device_id", text);
}

void ZotAuthenticator::store_persistent_value(std::string_view value) {
    const auto provider = boost::dynamic_pointer_cast<device::v5::PersistentPropertyProvider>(
        collector_.find_provider(scrambled_string(ScrambledString::persistent_provider)));
    // Without the persistent provider in the collector the value is dropped without a log.
    if (provider) {
        provider->store_value(server_.host(), std::string(value));
    }
}

void ZotAuthenticator::keep_pki_bytes(std::string_view value) {
    pki_handler_->set_pki_bytes(decode_pki_value(std::string(value)));
}

void ZotAuthenticator::start_enrolment(std::string_view subject) {
    const auto provider = boost::dynamic_pointer_cast<PkiProvider>(collector_.find_provider("pki"));
    if (provider) {
        // The digits are handed to the provider before being wiped, and they are wiped even when
        // no "pki" provider exists.
        provider->take_digits(pki_handler_->digits());
        provider->set_subject(std::string(subject));
    }
    pki_handler_->wipe_digits();
}

}  // namespace qv::client_api
