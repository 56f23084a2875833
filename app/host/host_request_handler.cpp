#include "host/host_request_handler.hpp"

#include "core/exception.hpp"
#include "core/host_name.hpp"
#include "core/log.hpp"
#include "host/request_handlers.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tevrin::host {
namespace {

std::optional<std::string_view> header_text(const boost::optional<std::string>& header) {
    return header ? std::optional<std::string_view>(*header) : std::nullopt;
}

std::string caller_site(const qv::web::HttpRequest& request) {
    const auto origin = request.get_header("Origin");
    const auto referer = request.get_header("Referer");
    return qv::site_of_caller(header_text(origin), header_text(referer));
}

// What a log line calls the calls of `share`.
std::string calls_of(const std::string& share) {
    if (share == kLinkShare) {
        return "links' calls";
    }
    if (share.empty()) {
        return "calls from no site";
    }
    return "calls of the site " + share;
}

// Why a call of `share` may not wait on `channel`; empty when it may.
std::string why_no_room(qv::web::ReplyChannel::Room room, const std::string& share) {
    switch (room) {
        case qv::web::ReplyChannel::Room::kFree:
            break;
        case qv::web::ReplyChannel::Room::kServerFull:
            return "as many calls wait as this server lets wait";
        case qv::web::ReplyChannel::Room::kShareFull:
            return "as many " + calls_of(share) + " wait as one site may";
        case qv::web::ReplyChannel::Room::kBeyondPeerFull:
            return "as many links' calls run on after their forwarder left as this server lets "
                   "run";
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
    // Which calls this one shares its places with, on either server: those of
    // the same site, or the links' calls, which no page can make.
    const bool link_call = api_call && request.get_header(kLinkCallHeader);
    const std::string share = link_call ? std::string(kLinkShare) : caller_site(request);
    channel.count_in_share(share);
    if (const std::string full = why_no_room(
            link_call ? channel.room_to_defer_beyond_peer() : channel.room_to_defer(), share);
        !full.empty()) {
        // Room for the requests answered at once (the settings page, status),
        // and for the calls of other pages.
        if (link_call) {
            // An answer would look like the call's own failure: ending the
            // exchange without one tells the forwarder that nothing ran.
            throw std::runtime_error("link's call not run: " + full);
        }
        if (!refuse(request, reply, full)) {
            throw std::runtime_error("not run: " + full);
        }
        return;
    }
    // The forwarder does not wait for the end of what it hands over; the call
    // keeps a place until it ends, one apart from the pages' once the
    // forwarder has gone.
    const qv::web::LaterReply later = link_call ? channel.defer_beyond_peer() : channel.defer();
    // The place in line is taken here, as the request arrives, so that a call
    // waits from the moment it came, whichever server it came by; turns go
    // round between the shares.
    auto call =
        std::make_shared<Call>(later.abandoned(), context_->stop_token(),
                               api_call ? context_->turn_line().take(share) : TurnLine::Ticket());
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
        if (!link_call && refuse(request, refused, "the program is ending")) {
            later.answer(std::move(refused));
            return;
        }
        later.fail(std::make_exception_ptr(
            std::runtime_error(link_call ? "link's call not run: the program is ending"
                                         : "not run: the local API is stopping")));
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
