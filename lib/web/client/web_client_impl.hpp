#pragma once
// The machinery behind qv::web::WebClient: one request written in pieces and
// its response read, parsed and streamed, each step under a time limit.

#include "web/client/client_connection.hpp"
#include "web/http/http_parser.hpp"
#include "web/http/http_response.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

namespace qv::web {

// The request being sent, in pieces of at most 1024 bytes.
class WebClientWriter : private boost::noncopyable {
public:
    explicit WebClientWriter(const std::string& text) : bytes_(text.begin(), text.end()) {}

    const char* next() const { return bytes_.data() + written_; }
    std::size_t next_size() const { return std::min<std::size_t>(bytes_.size() - written_, 1024); }
    void consume(std::size_t count) { written_ += count; }
    bool done() const { return written_ == bytes_.size(); }

private:
    std::vector<char> bytes_;
    std::size_t written_ = 0;
};

// The response being read: its head fills the response, its body goes to the sink.
class WebClientReader : private boost::noncopyable {
public:
    static constexpr std::size_t kBufferSize = 1024;

    // A body longer than `max_body` bytes throws qv::web::read_error.
    WebClientReader(std::ostream* body_sink, std::size_t max_body);

    // Parses the first `count` bytes of the buffer: true once the response is
    // complete. A response the parser refuses throws qv::web::read_error.
    bool handle_read(std::size_t count);
    // The peer closed the connection: true when that completes the response (a
    // body that runs to the end of the connection), false when it was cut short.
    bool connection_ended();
    // Whether any byte of the response has arrived.
    bool reply_started() const { return received_ > 0; }

    std::array<char, kBufferSize>& buffer() { return buffer_; }
    const boost::shared_ptr<HttpResponse>& response() const { return response_; }

private:
    std::ostream* body_sink_;
    std::size_t max_body_;
    std::size_t body_taken_ = 0;
    std::array<char, kBufferSize> buffer_{};
    boost::shared_ptr<HttpResponse> response_;
    HttpParser parser_;
    std::size_t received_ = 0;
};

class WebClientImpl : public boost::enable_shared_from_this<WebClientImpl>,
                      private boost::noncopyable {
public:
    using Handler = boost::function<void(boost::exception_ptr)>;

    // `stop` reaches the connection's synchronous steps (see ClientConnection),
    // and once requested no request is written any more.
    WebClientImpl(boost::asio::io_context& io, const ProxySetting& proxy, const Uri& server,
                  bool force_tls, TransportLimits limits, std::stop_token stop = {});

    // Sends `request_text` and streams the response body to `body_sink`; calls
    // `handler` once, with an empty pointer on success.
    void start(const std::string& request_text, std::ostream* body_sink, Handler handler);
    // Ends the exchange in progress with qv::web::cancelled, which says
    // whether its request had begun to go out (RequestSent) and whether its
    // reply had (ReplyStarted); nothing when none is. On the I/O service's
    // thread, like every other step.
    void abandon();
    // Forgets the handler so that nothing is called back any more. The
    // connection's handler goes too: it holds this object, which holds the
    // connection, and the pair would otherwise outlive its client.
    void clear_handler() {
        handler_.clear();
        connection_->clear_handler();
    }

    const boost::shared_ptr<HttpResponse>& get_response() const { return response_; }
    void set_certificate_validator(boost::shared_ptr<CertificateValidator> validator);
    boost::asio::io_context& get_io_service() const { return connection_->get_io_service(); }
    const boost::shared_ptr<ClientConnection>& connection() const { return connection_; }

private:
    using WriterPtr = boost::shared_ptr<WebClientWriter>;
    using ReaderPtr = boost::shared_ptr<WebClientReader>;

    void handle_connected(boost::exception_ptr error);
    // False, and the exchange's end left to the loop, once the stop is
    // requested: the stop's own hand-off may still be on its way.
    bool goes_on_despite_stop();
    void start_write();
    void handle_write(const WriterPtr& writer, const boost::system::error_code& error,
                      std::size_t count, unsigned step);
    void start_read();
    void handle_read(const ReaderPtr& reader, const boost::system::error_code& error,
                     std::size_t count, unsigned step);
    // Arms the step timer and returns the number of the step it guards.
    unsigned arm_timer();
    void handle_timeout(const boost::system::error_code& error, unsigned step);
    void handle_exchange_timeout(const boost::system::error_code& error, unsigned exchange);
    // Ends the exchange with the parsed response; `peer_closed` when the
    // connection cannot carry another request.
    void succeed(const ReaderPtr& reader, bool peer_closed);
    void complete(boost::exception_ptr error);

    boost::shared_ptr<ClientConnection> connection_;
    boost::shared_ptr<HttpResponse> response_;
    std::ostream* body_sink_ = nullptr;
    Handler handler_;
    WriterPtr writer_;
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer exchange_timer_;
    TransportLimits limits_;
    std::stop_token stop_;
    // Numbers the reads and writes; a completion or time-out of an earlier one is stale.
    unsigned step_ = 0;
    // Numbers the exchanges, for the same reason.
    unsigned exchange_ = 0;
    // How far the exchange in progress got, for a cut to tell: a request
    // whose first write was begun may have reached the peer whole.
    bool request_sent_ = false;
    bool reply_started_ = false;
};

}  // namespace qv::web
