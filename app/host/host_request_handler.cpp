#include "host/host_request_handler.hpp"

#include "host/request_handlers.hpp"

#include <utility>

namespace tevrin::host {

HostRequestHandler::HostRequestHandler(const boost::shared_ptr<Context>& context)
    : context_(context), v2_service_(context) {
    state_connection_ = v2_service_.state_signal().connect(
        [this](tevrin_api::v2::ApiServiceState state) { on_api_state(state); });
}

HostRequestHandler::~HostRequestHandler() = default;

void HostRequestHandler::set_product_setting(boost::shared_ptr<config::Setting> settings) {
    settings_ = std::move(settings);
}

bool HostRequestHandler::handle_request(const qv::web::HttpRequest& request,
                                        qv::web::WebReply& reply) {
    reply.set_uri(request.uri());
    if (v1_service_.dispatch(request, reply) || v2_service_.dispatch(request, reply)) {
        return true;
    }
    request_handler_post(*context_).handle_request(request, reply);
    return request_handler_get(*context_, settings_).handle_request(request, reply);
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
