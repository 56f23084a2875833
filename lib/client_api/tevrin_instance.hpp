#pragma once
// The identity under which this application speaks to the authentication
// service, and the two signals through which the local API asks the window for
// a decision of the user.

#include "core/inquiry_waiter.hpp"
#include "core/proximity_device.hpp"
#include "web/http/http_request.hpp"
#include "web/uri/uri.hpp"

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/future.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <optional>
#include <stop_token>
#include <string>

namespace qv {

class tevrin_instance {
public:
    // Each question comes with a token that is requested once its asker stops
    // waiting for the answer (its call has ended or gone): what shows the
    // question closes then, since an answer would reach nobody.
    using InquirySignal =
        boost::signals2::signal<void(boost::shared_ptr<inquiry_waiter>, std::stop_token withdrawn)>;
    using ProximityDeviceSignal = boost::signals2::signal<void(
        boost::shared_ptr<boost::promise<ProximityDevice>>, std::stop_token withdrawn)>;

    explicit tevrin_instance(const std::string& url_token);
    tevrin_instance(const tevrin_instance&) = delete;
    tevrin_instance& operator=(const tevrin_instance&) = delete;

    std::string url_token() const;
    std::string application_label() const;

    // Letters, digits and "-", at least one; throws std::invalid_argument
    // "Invalid application label" and keeps the old label otherwise.
    void set_application_label(const std::string& label);
    // Letters, digits and "+-._~", possibly none; throws std::invalid_argument
    // "Invalid application version" and keeps the old version otherwise.
    void set_application_version(const std::string& version);

    // Keeps only the Authorization value derived from the credential bytes,
    // replacing any earlier one. Neither is ever logged.
    void set_credential(const std::string& credential);

    // "<label>/windows/<version>/1.41.0"
    std::string user_agent() const;

    // A request for `uri` carrying, in this order, the headers Accept,
    // Authorization, User-Agent and Content-Type. Throws
    // qv::ServerCredentialNotFound while no credential is set.
    boost::shared_ptr<web::HttpRequest> make_http_request(const web::Uri& uri) const;

    // The signals lock themselves; their slots run on the emitting thread.
    InquirySignal& inquiry_signal() { return inquiry_signal_; }
    ProximityDeviceSignal& proximity_device_signal() { return proximity_device_signal_; }

private:
    const std::string url_token_;
    std::string label_;
    std::string version_;
    std::optional<std::string> authorization_;
    InquirySignal inquiry_signal_;
    ProximityDeviceSignal proximity_device_signal_;
    // Recursive: make_http_request composes the User-Agent while holding it.
    mutable boost::recursive_mutex lock_;
};

}  // namespace qv
