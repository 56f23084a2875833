#include "client_api/api_client.hpp"

#include "client_api/channel/zot_channel.hpp"
#include "client_api/errors.hpp"
#include "client_api/server_certificate.hpp"
#include "core/exception.hpp"
#include "core/log.hpp"
#include "proxy_store/proxy_setting_mapper.hpp"
#include "web/errors.hpp"

#include <boost/bind/bind.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include <sstream>
#include <stdexcept>
#include <utility>

namespace qv::client_api {
namespace {

constexpr int kSupportedApiVersion = 5;
constexpr int kStatusNoReply = 3;

// The request went out and the service closed the connection without a single
// byte of reply: it may have acted on the request or not, and there is nothing
// to judge. A reply that broke off after some bytes is a read error instead.
bool is_no_reply(const boost::exception_ptr& error) {
    try {
        boost::rethrow_exception(error);
    } catch (const web::read_error& failure) {
        const bool* started = boost::get_error_info<web::ReplyStarted>(failure);
        return started != nullptr && !*started;
    } catch (...) {
        return false;
    }
}

bool is_cancelled(const boost::exception_ptr& error) {
    try {
        boost::rethrow_exception(error);
    } catch (const web::cancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

// How far the request of an exchange cut under way had got, for the cut's
// log line: whether the service can have acted on it.
std::string how_far(const boost::exception_ptr& error) {
    try {
        boost::rethrow_exception(error);
    } catch (const web::cancelled& cut) {
        const bool* sent = boost::get_error_info<web::RequestSent>(cut);
        const bool* replied = boost::get_error_info<web::ReplyStarted>(cut);
        if (replied != nullptr && *replied) {
            return "while its reply came in";
        }
        if (sent != nullptr && *sent) {
            return "after it went out in part or whole, before any reply (the service may have "
                   "applied it)";
        }
        return "before any of it was sent";
    } catch (...) {
        return {};
    }
}

bool is_decimal_int(const std::string& text) {
    int value = 0;
    return boost::conversion::try_lexical_convert(text, value);
}

}  // namespace

int get_api_version(const web::Uri& server) {
    return boost::lexical_cast<int>(server.uri_path().filename());
}

web::Uri normalize_api_path(const web::Uri& server) {
    web::Uri normalized = server;
    std::string path = normalized.path();
    web::remove_trailing_slash(path);
    normalized.set_path(path);
    if (!is_decimal_int(normalized.uri_path().filename())) {
        normalized.set_path(web::UriPath(path).append(web::UriPath("3")));
    }
    return normalized;
}

boost::shared_ptr<Authenticator> aquire_authenticator(AuthenticatorContext& context,
                                                      const web::Uri& server) {
    if (!context.has_server_key()) {
        QV_THROW(ZotKeyNotFound);
    }
    const int version = get_api_version(server);
    if (version != kSupportedApiVersion) {
        BOOST_THROW_EXCEPTION(
            std::invalid_argument(FormatString("Invalid api version %1%", version)));
    }
    return context.aquire_authenticator(server);
}

ApiClient::ApiClient(AuthenticatorContext& context, database::DatabaseConnection& database,
                     const web::Uri& server)
    : ApiClient(context, database, server, context.stop_token()) {}

ApiClient::ApiClient(AuthenticatorContext& context, database::DatabaseConnection& database,
                     const web::Uri& server, const std::stop_token& stop)
    : context_(context),
      server_(server),
      stop_(stop),
      proxy_(web::ProxyDataStoreMapper(database).GetProxySetting()),
      web_client_(proxy_, server_, false, {}, stop) {
    web_client_.set_certificate_validator(boost::make_shared<ServerCertificate>());
}

void ApiClient::post(const std::string& path, const std::string& body, Completion completion) {
    response_body_.clear();
    endpoint_ = web::append_path(server_, path);
    application_body_ = &body;
    completion_ = std::move(completion);
    status_ = kStatusNoReply;
    posts_ = 0;
    handshakes_ = 0;
    deadline_ = std::chrono::steady_clock::now() + kTimeLimit;
    throw_if_stopped();
    authenticator_ = aquire_authenticator(context_, server_);
    send_step();
}

// Each request goes only while its call still wants it: a page that left
// after the handshake's reply must not have its data request applied.
void ApiClient::throw_if_stopped() const {
    if (stop_.stop_requested()) {
        boost::rethrow_exception(cut("before its request " + std::to_string(posts_ + 1)));
    }
}

boost::exception_ptr ApiClient::cut(const std::string& point) const {
    try {
        QV_THROW_OBJECT(web::failure_at(web::cancelled(), "POST " + endpoint_.path(),
                                        server_.host() + ":" + server_.port_or_default()),
                        "cut " + point);
    } catch (...) {
        return boost::current_exception();
    }
}

void ApiClient::send_step() {
    if (posts_ >= kMaxPosts) {
        LogText(kLogError, "The service asked for too many steps");
        QV_THROW(Error, "the service asked for more than " + std::to_string(kMaxPosts) + " posts");
    }
    if (std::chrono::steady_clock::now() >= deadline_) {
        QV_THROW_OBJECT(web::failure_at(web::timeout(), "exchange", server_.host()),
                        "not complete within " + std::to_string(kTimeLimit.count()) + " s");
    }
    const boost::shared_ptr<web::HttpRequest> request = context_.make_http_request(endpoint_);
    std::ostringstream body;
    authenticator_->write_request(*request, *application_body_, body, false);
    request_body_ = body.str();
    if (is_handshake_text(request_body_) && ++handshakes_ > kMaxHandshakes) {
        LogText(kLogError, "The service asked for too many handshakes");
        QV_THROW(Error, "the service asked for more than " + std::to_string(kMaxHandshakes) +
                            " handshakes");
    }
    // As late as can be: the web client writes at once.
    throw_if_stopped();
    ++posts_;
    response_sink_.clear_text();
    web_client_.async_post(request, request_body_.data(), request_body_.size(), &response_sink_,
                           boost::bind(&ApiClient::handle_post, this, boost::placeholders::_1));
}

void ApiClient::handle_post(boost::exception_ptr error) {
    if (error && is_cancelled(error)) {
        error = cut("during its request " + std::to_string(posts_) + " " + how_far(error));
    }
    if (error && is_no_reply(error)) {
        // Never sent again: the service may have acted on it (a "sign" would act
        // twice), and a replay carries a counter it has already seen. The
        // exchange ends without a verdict: status 3, no reply.
        LogText(kLogInfo, "The service closed the connection without a reply");
        authenticator_.reset();
        application_body_ = nullptr;
        completion_.clear();
        return;
    }
    try {
        if (!error) {
            switch (judge_response()) {
                case AuthenticatorVerdict::Done:
                    context_.save_authenticator(server_, authenticator_);
                    finish({});
                    return;
                case AuthenticatorVerdict::Resend:
                    send_step();
                    return;
                case AuthenticatorVerdict::NotAuthenticated:
                    QV_THROW(client_api::NotAuthenticated, reply_description(true));
                case AuthenticatorVerdict::InsufficientPermissions:
                    QV_THROW(client_api::InsufficientPermissions, reply_description(true));
                case AuthenticatorVerdict::NetworkError:
                    QV_THROW(web::ProxyException, reply_description(false));
                case AuthenticatorVerdict::Failed:
                    break;
            }
            QV_THROW(Error, reply_description(false) + " refused");
        }
    } catch (...) {
        error = boost::current_exception();
    }
    // The authenticator of a failed exchange is dropped: the next exchange
    // starts over with a new channel.
    finish(error);
}

AuthenticatorVerdict ApiClient::judge_response() {
    const boost::shared_ptr<web::HttpResponse> response = web_client_.get_response();
    http_status_ = response->status_code();
    std::ostringstream application_body;
    const AuthenticatorVerdict verdict =
        authenticator_->handle_response(*response, response_sink_.str(), application_body);
    if (verdict == AuthenticatorVerdict::Done) {
        response_body_ = application_body.str();
        status_ = authenticator_->status();
    }
    return verdict;
}

std::string ApiClient::reply_description(bool with_application_status) const {
    std::string text = "reply with HTTP status " + std::to_string(http_status_);
    if (with_application_status) {
        text += ", application status " + std::to_string(authenticator_->status());
    }
    return text;
}

void ApiClient::finish(boost::exception_ptr error) {
    authenticator_.reset();
    application_body_ = nullptr;
    if (Completion completion = std::move(completion_)) {
        completion_.clear();
        completion(error);
    }
}

void ApiClient::send(const std::string& path, const std::string& body,
                     boost::exception_ptr& error) {
    error = boost::exception_ptr();
    post(path, body, web::ExceptionReceiver(&error));
    boost::system::error_code run_error;
    web_client_.run(run_error);
    // An exchange the web client ended without calling its completion has no
    // verdict: its authenticator is not given back.
    authenticator_.reset();
    application_body_ = nullptr;
    if (run_error) {
        throw boost::system::system_error(run_error);
    }
}

}  // namespace qv::client_api
