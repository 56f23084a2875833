/*
 * Serves version 1 of the local API, whose single method, "status", answers 200 without waiting.
 */
#include "api/api_v1.hpp"

namespace tevrin::tevrin_api::v1 {

ApiServiceImpl::ApiServiceImpl() : ApiService("/api/1") {
    register_method("status", &ApiServiceImpl::status, this, Timing::kAtOnce);
}

v2::StatusCodeResponse ApiServiceImpl::status(const qv::web::Uri&, Call&) {
    return {200};
}

}  // namespace tevrin::tevrin_api::v1
