#pragma once
// The outgoing HTTP(S) client: one request and its response at a time, over a
// connection that a successful exchange leaves open for the next one. Each
// client runs its own I/O service; asynchronous calls progress while the
// caller runs it.

#include "web/client/certificate_validator.hpp"
#include "web/client/client_connection.hpp"
#include "web/http/http_request.hpp"
#include "web/http/http_response.hpp"
#include "web/proxy/proxy_setting.hpp"
#include "web/uri/uri.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

namespace qv::web {

class WebClientImpl;

// Keeps the outcome of an exchange in a slot of the caller's.
class ExceptionReceiver {
public:
    explicit ExceptionReceiver(boost::exception_ptr* slot) : slot_(slot) {}
    void operator()(boost::exception_ptr error) const { *slot_ = error; }

private:
    boost::exception_ptr* slot_;
};

class WebClient : private boost::noncopyable {
public:
    using Handler = boost::function<void(boost::exception_ptr)>;

    // TLS unless `force_tls` is false and the scheme of `server` is "http". A
    // stop requested through `stop`, from any thread, ends an exchange that
    // get() or run() drives at once with qv::web::cancelled, and every later
    // one before it starts.
    WebClient(const ProxySetting& proxy, const Uri& server, bool force_tls,
              TransportLimits limits = {}, std::stop_token stop = {});
    // No handler is called once the client is gone.
    ~WebClient();

    // `headers` go after those of every GET (format_get_request).
    void async_get(const Uri& uri, const std::string& user_agent, std::ostream* body_sink,
                   Handler handler, const std::vector<HttpHeader>& headers = {});
    // Runs the exchange to its end on the calling thread. Throws the exchange's
    // qv::web exception (qv::web::cancelled after a stop), or
    // boost::system::system_error when the I/O service fails.
    void get(const Uri& uri, const std::string& user_agent, std::ostream* body_sink,
             const std::vector<HttpHeader>& headers = {});
    // Runs the I/O service on the calling thread until the exchanges started
    // with async_get or async_post end, or the stop ends them.
    void run(boost::system::error_code& error);
    // Sends `length` bytes of `body` with the request's path and headers.
    void async_post(const boost::shared_ptr<HttpRequest>& request, const char* body,
                    std::size_t length, std::ostream* body_sink, Handler handler);

    boost::asio::io_context& get_io_service() { return *io_; }
    // The response of the last exchange that succeeded; empty while one runs.
    boost::shared_ptr<HttpResponse> get_response() const;
    void set_certificate_validator(boost::shared_ptr<CertificateValidator> validator);

private:
    boost::shared_ptr<boost::asio::io_context> io_;
    boost::shared_ptr<WebClientImpl> impl_;
    std::stop_token stop_;
};

}  // namespace qv::web
