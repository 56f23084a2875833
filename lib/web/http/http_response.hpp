#pragma once
// The head of an HTTP response. The body is not kept here: the parser hands it,
// piece by piece, to the body callback of its reader.

#include "web/http/http_message.hpp"

#include <string>

namespace qv::web {

class HttpResponse : public HttpMessage {
public:
    int status_code() const { return status_code_; }
    void set_status_code(int status_code) { status_code_ = status_code; }
    const std::string& reason() const { return reason_; }
    void set_reason(const std::string& reason) { reason_ = reason; }

private:
    friend class HttpParser;
    // Forgets an interim (1xx) response so that the final one can be read into it.
    void start_over();

    int status_code_ = 0;
    std::string reason_;
};

}  // namespace qv::web
