/*
 * Carries one HTTP exchange through connect, write and read on a ClientConnection, and reports the
 * outcome to the handler given to start. Every read, write and timer continuation carries the step
 * number it was armed with and returns early once step_ has moved on. The exchange number does the
 * same for the timer that bounds the whole exchange, so complete, which bumps both, silences
 * anything still queued. The reader feeds received bytes to the response parser, which streams
 * body bytes to the caller's sink under a size limit.
 */
#include "web/client/web_client_impl.hpp"

#include "core/log.hpp"
#include "web/errors.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/make_shared.hpp>

#include <utility>

namespace qv::web {
namespace {

// The peer ended the connection as it should. Over TLS that is its closing
// message: a connection that merely stops (a truncated stream) may have been
// cut by anyone on the path, so a body that runs to the close is complete
// only after the peer said it was done.
bool is_end_of_connection(const boost::system::error_code& error) {
    return error == boost::asio::error::eof;
}

}  // namespace

WebClientReader::WebClientReader(std::ostream* body_sink, std::size_t max_body)
    : body_sink_(body_sink),
      max_body_(max_body),
      response_(boost::make_shared<HttpResponse>()),
      parser_(*response_, [this](const char* bytes, std::size_t size) {
          // The count is checked before writing, so a chunk that crosses max_body_ is refused
          // whole and none of it reaches the sink.
          body_taken_ += size;
          if (body_taken_ > max_body_) {
              QV_THROW_OBJECT(read_error() << ReplyStarted(true),
                              "response body longer than " + std::to_string(max_body_) + " bytes");
          }
          body_sink_->write(bytes, static_cast<std::streamsize>(size));
      }) {}

bool WebClientReader::handle_read(std::size_t count) {
    // count is the number of bytes the last read put at the front of buffer_. The method returns
    // true once the response is complete and false when more is needed, and throws on any other
    // parse result.
    received_ += count;
    switch (parser_.parse(buffer_.data(), count)) {
        case kComplete:
            return true;
        case kNeedMore:
            return false;
        default:
            QV_THROW_OBJECT(read_error() << ReplyStarted(true), "malformed response");
    }
}

bool WebClientReader::connection_ended() {
    // Asked when the peer ends the stream: a response whose end is marked by the close is complete
    // only if the parser agrees at that point.
    return parser_.connection_ended() == kComplete;
}

WebClientImpl::WebClientImpl(boost::asio::io_context& io, const ProxySetting& proxy,
                             const Uri& server, bool force_tls, TransportLimits limits,
                             std::stop_token stop)
    : connection_(boost::make_shared<ClientConnection>(io, proxy, server, force_tls, limits,
                                                       resolve_with_system, stop)),
      timer_(io),
      exchange_timer_(io),
      limits_(limits),
      stop_(std::move(stop)) {}

void WebClientImpl::set_certificate_validator(boost::shared_ptr<CertificateValidator> validator) {
    connection_->set_certificate_validator(std::move(validator));
}

void WebClientImpl::start(const std::string& request_text, std::ostream* body_sink,
                          Handler handler) {
    // Each start resets the state of the previous exchange; writer_ holds the request text until
    // start_write hands it to the write chain.
    response_.reset();
    body_sink_ = body_sink;
    handler_ = std::move(handler);
    writer_ = boost::make_shared<WebClientWriter>(request_text);
    request_sent_ = false;
    reply_started_ = false;
    auto self = shared_from_this();
    // The exchange number lets handle_exchange_timeout drop a wait from an earlier exchange that
    // fired before its cancel took effect.
    const unsigned exchange = ++exchange_;
    exchange_timer_.expires_after(limits_.exchange);
    exchange_timer_.async_wait([self, exchange](const boost::system::error_code& error) {
        self->handle_exchange_timeout(error, exchange);
    });
    if (!goes_on_despite_stop()) {
        return;
    }
    if (connection_->is_connected()) {
        if (connection_->is_reusable()) {
            start_write();
            return;
        }
        // Closed by the peer while it lay idle: nothing of this request was
        // written, so it goes on a new connection.
        try {
            connection_->close();
        } catch (const boost::system::system_error&) {
            // Closed either way.
        }
    }
    connection_->connect([self](boost::exception_ptr error) { self->handle_connected(error); },
                         exchange_timer_.expiry());
}

void WebClientImpl::abandon() {
    // With no handler, no exchange is waiting for an outcome: it has completed already or was
    // never started, so a late stop has nothing to report.
    if (!handler_) {
        return;
    }
    try {
        // Thrown and caught at once, so that current_exception carries the failure and its
        // attached details to complete.
        QV_THROW_OBJECT(failure_at(cancelled(), "exchange", connection_->peer())
                            << RequestSent(request_sent_) << ReplyStarted(reply_started_),
                        "given up");
    } catch (...) {
        complete(boost::current_exception());
    }
}

void WebClientImpl::handle_connected(boost::exception_ptr error) {
    if (error) {
        complete(error);
        return;
    }
    start_write();
}

// A write starts at once, its first bytes often in the same call: the request
// would be on its way before a stop requested meanwhile reached the loop.
bool WebClientImpl::goes_on_despite_stop() {
    if (!stop_.stop_requested()) {
        return true;
    }
    // Not from here: the caller may be inside its own handler's call.
    boost::asio::post(get_io_service(), [self = shared_from_this()] { self->abandon(); });
    return false;
}

void WebClientImpl::start_write() {
    if (!goes_on_despite_stop()) {
        return;
    }
    // From here the handler chain owns the writer.
    WriterPtr writer = std::move(writer_);
    // This call passes no error and zero bytes under the current step, so it goes straight to the
    // first write, or to reading once the writer reports done.
    handle_write(writer, {}, 0, step_);
}

void WebClientImpl::handle_write(const WriterPtr& writer, const boost::system::error_code& error,
                                 std::size_t count, unsigned step) {
    // operation_aborted comes from a close or cancel. A step other than step_ means a timeout or
    // completion has already moved on, so a late completion is dropped.
    if (error == boost::asio::error::operation_aborted || step != step_) {
        return;
    }
    try {
        if (error) {
            const std::string code = error_code_description(error);
            log_message(kLogError, "write " + connection_->peer() + ": " + code);
            QV_THROW_OBJECT(failure_at(write_error(), "write", connection_->peer(), code));
        }
        // Drops the bytes the socket accepted; after a partial write the rest goes out with the
        // next async_write_some.
        writer->consume(count);
        if (writer->done()) {
            start_read();
            return;
        }
        // Each write gets a new step and timer, so the previous step's timeout finds step_ changed
        // and does nothing.
        const unsigned next = arm_timer();
        auto self = shared_from_this();
        // From here bytes may be on their way, whatever the completion says.
        request_sent_ = true;
        connection_->get_socket()->async_write_some(
            boost::asio::buffer(writer->next(), writer->next_size()),
            [self, writer, next](const boost::system::error_code& e, std::size_t n) {
                self->handle_write(writer, e, n, next);
            });
    } catch (...) {
        complete(boost::current_exception());
    }
}

void WebClientImpl::start_read() {
    // A new reader for each exchange: its fresh response and byte counts keep nothing from the
    // previous exchange.
    handle_read(boost::make_shared<WebClientReader>(body_sink_, limits_.response_body), {}, 0,
                step_);
}

void WebClientImpl::handle_read(const ReaderPtr& reader, const boost::system::error_code& error,
                                std::size_t count, unsigned step) {
    if (error == boost::asio::error::operation_aborted || step != step_) {
        return;
    }
    try {
        // A clean end of stream counts as success only when the parser accepts the response as
        // complete at the close; otherwise it fails as a read error.
        if (is_end_of_connection(error)) {
            if (!reader->connection_ended()) {
                QV_THROW_OBJECT(failure_at(read_error(), "read", connection_->peer())
                                    << ReplyStarted(reader->reply_started()),
                                "the connection ended before the response was complete");
            }
            succeed(reader, true);
            return;
        }
        if (error) {
            const std::string code = error_code_description(error);
            log_message(kLogError, "read " + connection_->peer() + ": " + code);
            QV_THROW_OBJECT(failure_at(read_error(), "read", connection_->peer(), code)
                            << ReplyStarted(reader->reply_started()));
        }
        // Once any byte has arrived, the reply counts as started; abandon reports this through
        // ReplyStarted.
        reply_started_ = reply_started_ || count > 0;
        bool complete = false;
        try {
            complete = reader->handle_read(count);
        } catch (read_error& refused) {
            // The reader's refusal gets the call and the peer attached before it travels on to the
            // outer catch.
            refused << ErrorCall("read") << ErrorPeer(connection_->peer());
            throw;
        }
        if (complete) {
            const auto closing = reader->response()->get_header("Connection");
            // When the response asks to close, succeed closes the connection; otherwise it stays
            // open, and start checks is_reusable before using it again.
            succeed(reader, closing && boost::algorithm::iequals(*closing, "close"));
            return;
        }
        const unsigned next = arm_timer();
        auto self = shared_from_this();
        connection_->get_socket()->async_read_some(
            boost::asio::buffer(reader->buffer()),
            [self, reader, next](const boost::system::error_code& e, std::size_t n) {
                self->handle_read(reader, e, n, next);
            });
    } catch (...) {
        complete(boost::current_exception());
    }
}

unsigned WebClientImpl::arm_timer() {
    // The increment both numbers the new step and outdates every earlier continuation;
    // expires_after also cancels the timer's pending wait, which then ends with operation_aborted.
    const unsigned step = ++step_;
    timer_.expires_after(limits_.step);
    auto self = shared_from_this();
    timer_.async_wait([self, step](const boost::system::error_code& error) {
        self->handle_timeout(error, step);
    });
    return step;
}

void WebClientImpl::handle_timeout(const boost::system::error_code& error, unsigned step) {
    if (error == boost::asio::error::operation_aborted || step != step_) {
        return;
    }
    try {
        // Any other error from the timer is only logged; the step still ends as a timeout.
        if (error) {
            log_message(kLogError, error_code_text(error));
        }
        QV_THROW_OBJECT(failure_at(timeout(), "read or write", connection_->peer()),
                        "no progress in time");
    } catch (...) {
        complete(boost::current_exception());
    }
}

void WebClientImpl::handle_exchange_timeout(const boost::system::error_code& error,
                                            unsigned exchange) {
    // !handler_ skips a timer whose exchange has already been reported.
    if (error == boost::asio::error::operation_aborted || exchange != exchange_ || !handler_) {
        return;
    }
    try {
        QV_THROW_OBJECT(failure_at(timeout(), "exchange", connection_->peer()),
                        "not complete within " + std::to_string(limits_.exchange.count()) + " ms");
    } catch (...) {
        complete(boost::current_exception());
    }
}

void WebClientImpl::succeed(const ReaderPtr& reader, bool peer_closed) {
    if (peer_closed) {
        // The next exchange has to connect again.
        try {
            connection_->close();
        } catch (const boost::system::system_error&) {
            // Closed either way; the response is complete.
        }
    }
    response_ = reader->response();
    complete(boost::exception_ptr());
}

void WebClientImpl::complete(boost::exception_ptr error) {
    // Bumping both counters first makes every read, write and timer callback still queued for this
    // exchange return early.
    ++step_;
    ++exchange_;
    timer_.cancel();
    exchange_timer_.cancel();
    // Only a failure closes the connection here; a success leaves it open unless succeed has
    // closed it.
    if (error) {
        // A connect still under way would call back into this exchange.
        connection_->clear_handler();
        try {
            connection_->close();
        } catch (const boost::system::system_error&) {
            // The exchange already failed; the close adds nothing for the caller.
        }
        writer_.reset();
    }
    if (handler_) {
        // The handler is moved out and cleared before the call. A handler that starts a new
        // exchange then keeps the handler_ it installed, and a second complete finds nothing to
        // call.
        Handler handler = std::move(handler_);
        handler_.clear();
        handler(error);
    }
}

}  // namespace qv::web
