/*
 * Holds the application's identity for the service under one recursive mutex: the URL token fixed
 * at construction, the checked label and version, and the Authorization value. Every getter and
 * setter takes the lock, so another thread sees either the old value or the new one.
 * make_http_request keeps the lock while it builds a request, so all its headers come from the
 * same state.
 */
#include "client_api/tevrin_instance.hpp"

#include "core/encoding.hpp"
#include "core/exception.hpp"

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace qv {
namespace {

using Lock = boost::lock_guard<boost::recursive_mutex>;

// Plain ASCII tests: the C library's classification would let the locale widen them.
bool is_ascii_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_label_char(char c) {
    return is_ascii_letter_or_digit(c) || c == '-';
}

bool is_version_char(char c) {
    return is_ascii_letter_or_digit(c) ||
           std::string_view("+-._~").find(c) != std::string_view::npos;
}

}  // namespace

tevrin_instance::tevrin_instance(const std::string& url_token) : url_token_(url_token) {}

std::string tevrin_instance::url_token() const {
    Lock lock(lock_);
    return url_token_;
}

std::string tevrin_instance::application_label() const {
    Lock lock(lock_);
    return label_;
}

void tevrin_instance::set_application_label(const std::string& label) {
    Lock lock(lock_);
    // The whole label is checked before it is assigned, so a rejected label such as "my app", with
    // its space, leaves the previous label in place.
    if (label.empty() || !std::all_of(label.begin(), label.end(), is_label_char)) {
        BOOST_THROW_EXCEPTION(std::invalid_argument("Invalid application label"));
    }
    label_ = label;
}

void tevrin_instance::set_application_version(const std::string& version) {
    Lock lock(lock_);
    // An empty version passes all_of and is accepted, which gives a User-Agent such as
    // "label/windows//1.41.0".
    if (!std::all_of(version.begin(), version.end(), is_version_char)) {
        BOOST_THROW_EXCEPTION(std::invalid_argument("Invalid application version"));
    }
    version_ = version;
}

void tevrin_instance::set_credential(const std::string& credential) {
    Lock lock(lock_);
    // The credential is Base64-encoded as it is, with no check of its form.
    authorization_ = "Basic " + base64_encode(credential);
}

std::string tevrin_instance::user_agent() const {
    Lock lock(lock_);
    return label_ + "/windows/" + version_ + "/1.41.0";
}

boost::shared_ptr<web::HttpRequest> tevrin_instance::make_http_request(const web::Uri& uri) const {
    Lock lock(lock_);
    // An empty optional means set_credential was never called. An empty credential still gives the
    // value "Basic ".
    if (!authorization_) {
        QV_THROW(ServerCredentialNotFound);
    }
    auto request = boost::make_shared<web::HttpRequest>(uri);
    request->set_header("Accept", "application/json");
    request->set_header("Authorization", *authorization_);
    request->set_header("User-Agent", user_agent());
    request->set_header("Content-Type", "application/json; charset=utf-8");
    return request;
}

}  // namespace qv
