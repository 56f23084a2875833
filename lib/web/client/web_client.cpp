/*
 * Wraps WebClientImpl behind a callback interface and a blocking one, over an I/O context the
 * client owns. async_get and async_post format the request text and hand it to the implementation
 * with a handler; nothing progresses until run drives the context. get joins the two: it starts an
 * exchange whose ExceptionReceiver points at a local slot, runs the context until it has no work,
 * and then throws the context's own error or else the exchange's stored exception.
 */
#include "web/client/web_client.hpp"

#include "web/client/web_client_impl.hpp"
#include "web/client/web_client_request.hpp"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace qv::web {

WebClient::WebClient(const ProxySetting& proxy, const Uri& server, bool force_tls,
                     TransportLimits limits, std::stop_token stop)
    : io_(boost::make_shared<boost::asio::io_context>()),
      impl_(boost::make_shared<WebClientImpl>(*io_, proxy, server, force_tls, limits, stop)),
      stop_(std::move(stop)) {}

WebClient::~WebClient() {
    // The handler is cleared first, so nothing the implementation completes later reaches a caller
    // whose client is being destroyed.
    impl_->clear_handler();
    impl_.reset();
    io_.reset();
}

void WebClient::async_get(const Uri& uri, const std::string& user_agent, std::ostream* body_sink,
                          Handler handler, const std::vector<HttpHeader>& headers) {
    impl_->start(format_get_request(uri, user_agent, headers), body_sink, std::move(handler));
}

void WebClient::get(const Uri& uri, const std::string& user_agent, std::ostream* body_sink,
                    const std::vector<HttpHeader>& headers) {
    boost::exception_ptr outcome;
    async_get(uri, user_agent, body_sink, ExceptionReceiver(&outcome), headers);
    boost::system::error_code error;
    run(error);
    if (error) {
        throw boost::system::system_error(error);
    }
    if (outcome) {
        boost::rethrow_exception(outcome);
    }
}

void WebClient::run(boost::system::error_code& error) {
    // The stop comes on another thread; the exchange ends on this one, through
    // its I/O service, which the callback keeps alive while it posts.
    const std::stop_callback abandon(
        stop_, [io = io_, impl = impl_] { boost::asio::post(*io, [impl] { impl->abandon(); }); });
    io_->run(error);
    // restart lets a later run or get drive the context again after this run returned for lack of
    // work.
    io_->restart();
}

void WebClient::async_post(const boost::shared_ptr<HttpRequest>& request, const char* body,
                           std::size_t length, std::ostream* body_sink, Handler handler) {
    impl_->start(format_post_request(*request, body, length), body_sink, std::move(handler));
}

boost::shared_ptr<HttpResponse> WebClient::get_response() const {
    return impl_->get_response();
}

void WebClient::set_certificate_validator(boost::shared_ptr<CertificateValidator> validator) {
    impl_->set_certificate_validator(std::move(validator));
}

}  // namespace qv::web
