/*
 * Resets the base head, status code and reason for reading anew.
 */
#include "web/http/http_response.hpp"

namespace qv::web {

void HttpResponse::start_over() {
    clear_head();
    status_code_ = 0;
    reason_.clear();
}

}  // namespace qv::web
