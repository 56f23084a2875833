#pragma once
// The reply of the local servers: one fixed status line, seven fixed headers
// whose Content-Type follows the request path's extension, and a body that is
// shared, never copied, on its way to the socket.

#include "web/http/http_message.hpp"
#include "web/uri/uri.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qv::web {

// Bytes copied once into a storage that every copy of the buffer shares.
class SharedBuffer {
public:
    SharedBuffer() = default;
    explicit SharedBuffer(const std::string& bytes);
    explicit SharedBuffer(std::string&& bytes);  // takes the bytes over, no copy
    explicit SharedBuffer(const char* text);     // the bytes before the terminating NUL
    SharedBuffer(const char* bytes, std::size_t size);

    boost::asio::const_buffer buffer() const;
    std::size_t size() const { return storage_ ? storage_->size() : 0; }

private:
    boost::shared_ptr<const std::string> storage_;
};

// The pieces of one gathered write, with the storages that keep them alive
// until the write has completed.
struct ReplyBuffers {
    std::vector<boost::asio::const_buffer> views;
    std::vector<SharedBuffer> storages;
};

// The body sent for a request that cannot be parsed: an HTML page followed by
// two zero bytes, 91 bytes in all.
SharedBuffer bad_request_page();

class WebReply {
public:
    void set_content(SharedBuffer content) { content_ = std::move(content); }
    void set_uri(Uri uri) { uri_ = std::move(uri); }

    const std::vector<HttpHeader>& headers() const { return headers_; }
    const SharedBuffer& content() const { return content_; }

    // Exactly seven headers: no-cache, the content length, the Content-Type for
    // the extension of the Uri's path, and permissive CORS.
    void prepare_headers();

    // Status line "HTTP/1.0 200 OK" whatever the content, the headers, the empty
    // line and the content: the head in one buffer, the content in another.
    ReplyBuffers to_buffers() const;
    // The same bytes in one buffer, for a stream that seals every buffer it is
    // given in a record of its own.
    SharedBuffer to_single_buffer() const;

private:
    // The status line, the headers and the empty line, with room for `extra` more bytes.
    std::string head(std::size_t extra) const;

    std::vector<HttpHeader> headers_;
    SharedBuffer content_;
    Uri uri_;
};

}  // namespace qv::web
