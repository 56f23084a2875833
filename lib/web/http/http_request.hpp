/*
 * Holds a request's method, URI and body on top of the HttpMessage base. The append members let
 * the method and body be built up a byte or a run at a time while bytes arrive, next to setters
 * that replace them whole.
 */
#pragma once
// An HTTP request: what the local servers receive and what the client sends.

#include "web/http/http_message.hpp"
#include "web/uri/uri.hpp"

#include <cstddef>
#include <string>

namespace qv::web {

class HttpRequest : public HttpMessage {
public:
    HttpRequest() = default;
    explicit HttpRequest(const Uri& uri) : uri_(uri) {}

    const std::string& method() const { return method_; }
    void set_method(const std::string& method) { method_ = method; }
    void append_to_method(char c) { method_.push_back(c); }

    const Uri& uri() const { return uri_; }
    void set_uri(const Uri& uri) { uri_ = uri; }

    const std::string& content() const { return content_; }
    void set_content(const std::string& content) { content_ = content; }
    void append_to_content(const char* bytes, std::size_t size) { content_.append(bytes, size); }

private:
    std::string method_;
    Uri uri_;
    std::string content_;
};

}  // namespace qv::web
