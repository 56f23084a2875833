#pragma once
// The first version of the local API: only "status".

#include "api/api_service.hpp"

namespace tevrin::tevrin_api::v1 {

class ApiServiceImpl : public v2::ApiService {
public:
    ApiServiceImpl();

    // Always 200: the agent runs.
    v2::StatusCodeResponse status(const qv::web::Uri& parameters, Call& call);
};

}  // namespace tevrin::tevrin_api::v1
