#include "host/host_request_handler.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "host/request_handlers.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace tevrin::host {
namespace {

// Why the request may not wait on `channel`; empty when it may.
std::string why_no_room(const qv::web::HttpRequest& request, const qv::web::ReplyChannel& channel) {
    switch (channel.room_to_defer()) {
        case qv::web::ReplyChannel::Room::kFree:
            break;
        case qv::web::ReplyChannel::Room::kServerFull:
            return "as many calls wait as this server lets wait";
        case qv::web::ReplyChannel::Room::kOriginFull:
            if (const auto origin = request.get_header("Origin")) {
                return "the origin " + *origin + " has as many calls waiting as one origin may";
            }
            return "as many calls without an origin wait as one origin may";
    }
    return {};
}

}  // namespace

HostRequestHandler::HostRequestHandler(const boost::shared_ptr<Context>& context)
    : context_(context), v2_service_(context) {
    state_connection_ = v2_service_.state_signal().connect(
        [this](tevrin_api::v2::ApiServiceState state) { on_api_state(state); });
    // Read while nothing holds the database, so that the page has a setting to
    // show before its first visit meets a running operation.
    try {
        shown_proxy_.read(*context_);
    } catch (...) {
        LogFormat(qv::kLogWarning, "Proxy setting not read: %s", qv::describe_current_exception());
    }
}

HostRequestHandler::~HostRequestHandler() {
    stop();
    calls_.join();
}

void HostRequestHandler::set_product_setting(boost::shared_ptr<config::Setting> settings) {
    settings_ = std::move(settings);
}

bool HostRequestHandler::handle_request(const qv::web::HttpRequest& request,
                                        qv::web::WebReply& reply) {
    Call call(std::stop_token(), context_->stop_token());
    return handle_call(request, reply, call);
}

bool HostRequestHandler::handle_call(const qv::web::HttpRequest& request, qv::web::WebReply& reply,
                                     Call& call) {
    reply.set_uri(request.uri());
    if (v1_service_.dispatch(request, reply, call) || v2_service_.dispatch(request, reply, call)) {
        return true;
    }
    std::optional<RefusedForm> refused =
        request_handler_post(*context_, shown_proxy_).handle_request(request, reply);
    return request_handler_get(*context_, settings_, shown_proxy_, std::move(refused))
        .handle_request(request, reply);
}

bool HostRequestHandler::refuse(const qv::web::HttpRequest& request, qv::web::WebReply& reply,
                                const std::string& reason) const {
    reply.set_uri(request.uri());
    return v1_service_.refuse(request, reply, reason.c_str()) ||
           v2_service_.refuse(request, reply, reason.c_str());
}

bool HostRequestHandler::reads_body(const qv::web::HttpRequest& head) const {
    return boost::algorithm::iequals(head.method(), "post") &&
           head.uri().text().find(context_->instance().url_token()) != std::string::npos;
}

void HostRequestHandler::start_request(const qv::web::HttpRequest& request,
                                       qv::web::WebReply& reply, qv::web::ReplyChannel& channel) {
    const bool api_call = v1_service_.may_wait(request) || v2_service_.may_wait(request);
    if (!api_call && !boost::algorithm::iequals(request.method(), "post")) {
        handle_request(request, reply);
        return;
    }
    if (const std::string full = why_no_room(request, channel); !full.empty()) {
        // Room for the requests answered at once (the settings page, status),
        // and for the calls of other pages.
        if (!refuse(request, reply, full)) {
            throw std::runtime_error("not run: " + full);
        }
        return;
    }
    // The forwarder does not wait for the end of what it hands over; the
    // call's place among those that wait stays taken until it ends.
    const qv::web::LaterReply later = api_call && request.get_header(kLinkCallHeader)
                                          ? channel.defer_beyond_peer()
                                          : channel.defer();
    // The place in line is taken here, as the request arrives, so that calls
    // take their turns in the order they came, whichever server they came by.
    auto call =
        std::make_shared<Call>(later.abandoned(), context_->stop_token(),
                               api_call ? context_->turn_line().take() : TurnLine::Ticket());
    const auto run = [this, request, later, call] {
        std::exception_ptr failure;
        try {
            qv::web::WebReply answer;
            handle_call(request, answer, *call);
            later.answer(std::move(answer));
            return;
        } catch (...) {
            failure = std::current_exception();
        }
        // Handed on once the catch has let go of it: this thread then holds no
        // share of the exception the I/O thread logs, so it is never freed here
        // under that thread's reading, by a count kept inside the C++ runtime
        // where ThreadSanitizer cannot follow it.
        later.fail(std::move(failure));
    };
    try {
        if (calls_.run(run)) {
            return;
        }
        qv::web::WebReply refused;
        if (refuse(request, refused, "the program is ending")) {
            later.answer(std::move(refused));
            return;
        }
        later.fail(
            std::make_exception_ptr(std::runtime_error("not run: the local API is stopping")));
    } catch (...) {
        later.fail(std::current_exception());
    }
}

void HostRequestHandler::stop() {
    calls_.close();
    context_->stop_operations();
}

void HostRequestHandler::join() {
    calls_.join();
}

void HostRequestHandler::on_api_state(tevrin_api::v2::ApiServiceState state) {
    switch (state) {
        case tevrin_api::v2::kApiBusy:
            busy_signal_();
            break;
        case tevrin_api::v2::kApiIdle:
            idle_signal_();
            break;
    }
}

}  // namespace tevrin::host
