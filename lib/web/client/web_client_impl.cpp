#include "web/client/web_client_impl.hpp"

#include "core/log.hpp"
#include "web/errors.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/make_shared.hpp>

#include <utility>

namespace qv::web {
namespace {

// The peer is gone. A TLS peer that closes without its closing message reads
// as a truncated stream; the parser still refuses any message whose length it
// knows and did not get, so only a body that runs to the close is taken.
bool is_end_of_connection(const boost::system::error_code& error) {
    return error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated;
}

}  // namespace

WebClientReader::WebClientReader(std::ostream* body_sink)
    : body_sink_(body_sink),
      response_(boost::make_shared<HttpResponse>()),
      parser_(*response_, [this](const char* bytes, std::size_t size) {
          body_sink_->write(bytes, static_cast<std::streamsize>(size));
      }) {}

bool WebClientReader::handle_read(std::size_t count) {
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
    return parser_.connection_ended() == kComplete;
}

WebClientImpl::WebClientImpl(boost::asio::io_context& io, const ProxySetting& proxy,
                             const Uri& server, bool force_tls, TransportLimits limits)
    : connection_(boost::make_shared<ClientConnection>(io, proxy, server, force_tls, limits)),
      timer_(io),
      step_limit_(limits.step) {}

void WebClientImpl::set_certificate_validator(boost::shared_ptr<CertificateValidator> validator) {
    connection_->set_certificate_validator(std::move(validator));
}

void WebClientImpl::start(const std::string& request_text, std::ostream* body_sink,
                          Handler handler) {
    response_.reset();
    body_sink_ = body_sink;
    handler_ = std::move(handler);
    writer_ = boost::make_shared<WebClientWriter>(request_text);
    if (connection_->is_connected()) {
        start_write();
        return;
    }
    auto self = shared_from_this();
    connection_->connect([self](boost::exception_ptr error) { self->handle_connected(error); });
}

void WebClientImpl::handle_connected(boost::exception_ptr error) {
    if (error) {
        complete(error);
        return;
    }
    start_write();
}

void WebClientImpl::start_write() {
    // From here the handler chain owns the writer.
    WriterPtr writer = std::move(writer_);
    handle_write(writer, {}, 0, step_);
}

void WebClientImpl::handle_write(const WriterPtr& writer, const boost::system::error_code& error,
                                 std::size_t count, unsigned step) {
    if (error == boost::asio::error::operation_aborted || step != step_) {
        return;
    }
    try {
        if (error) {
            const std::string code = error_code_description(error);
            log_message(kLogError, "write " + connection_->peer() + ": " + code);
            QV_THROW_OBJECT(failure_at(write_error(), "write", connection_->peer(), code));
        }
        writer->consume(count);
        if (writer->done()) {
            start_read();
            return;
        }
        const unsigned next = arm_timer();
        auto self = shared_from_this();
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
    handle_read(boost::make_shared<WebClientReader>(body_sink_), {}, 0, step_);
}

void WebClientImpl::handle_read(const ReaderPtr& reader, const boost::system::error_code& error,
                                std::size_t count, unsigned step) {
    if (error == boost::asio::error::operation_aborted || step != step_) {
        return;
    }
    try {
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
        bool complete = false;
        try {
            complete = reader->handle_read(count);
        } catch (read_error& refused) {
            refused << ErrorCall("read") << ErrorPeer(connection_->peer());
            throw;
        }
        if (complete) {
            const auto closing = reader->response()->get_header("Connection");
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
    const unsigned step = ++step_;
    timer_.expires_after(step_limit_);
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
        if (error) {
            log_message(kLogError, error_code_text(error));
        }
        QV_THROW_OBJECT(failure_at(timeout(), "read or write", connection_->peer()),
                        "no progress in time");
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
    ++step_;
    timer_.cancel();
    if (error) {
        try {
            connection_->close();
        } catch (const boost::system::system_error&) {
            // The exchange already failed; the close adds nothing for the caller.
        }
        writer_.reset();
    }
    if (handler_) {
        Handler handler = std::move(handler_);
        handler_.clear();
        handler(error);
    }
}

}  // namespace qv::web
