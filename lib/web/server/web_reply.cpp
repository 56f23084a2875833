/*
 * Builds the bytes of a local server's reply. SharedBuffer keeps the bytes in a shared string, so
 * copies of a body cost no copy of the bytes. prepare_headers fills the seven headers from the
 * content and the Uri, so it has to run after set_content and set_uri. Then to_buffers or
 * to_single_buffer lays out the status line, the headers, the empty line and the body.
 */
#include "web/server/web_reply.hpp"

#include "web/server/mime_types.hpp"

#include <boost/make_shared.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace qv::web {

SharedBuffer::SharedBuffer(const std::string& bytes) : SharedBuffer(bytes.data(), bytes.size()) {}

SharedBuffer::SharedBuffer(std::string&& bytes)
    : storage_(boost::make_shared<const std::string>(std::move(bytes))) {}

SharedBuffer::SharedBuffer(const char* text)
    : SharedBuffer(text, std::char_traits<char>::length(text)) {}

SharedBuffer::SharedBuffer(const char* bytes, std::size_t size)
    : storage_(boost::make_shared<const std::string>(bytes, size)) {}

boost::asio::const_buffer SharedBuffer::buffer() const {
    // A default-constructed buffer and an empty one both give an empty const_buffer, so a reply
    // with no body still has a valid second piece.
    if (!storage_ || storage_->empty()) {
        return {};
    }
    return {storage_->data(), storage_->size()};
}

SharedBuffer bad_request_page() {
    // The two zero bytes (the explicit one and the literal's terminator) have
    // always been part of what clients receive.
    static constexpr char kPage[] =
        "<html><head><title>Bad Request</title></head><body><h1>400 Bad "
        "Request</h1></body></html>\0";
    // The assertion pins the page at 91 bytes, so an edit to the text fails to compile rather than
    // changing what clients receive.
    static_assert(sizeof kPage == 91);
    return SharedBuffer(kPage, sizeof kPage);
}

void WebReply::prepare_headers() {
    const std::string extension = uri_.uri_path().extension();
    // Resizing replaces any earlier headers, so a second call still leaves exactly seven.
    headers_.resize(7);
    const std::pair<const char*, std::string> fixed[7] = {
        {"Pragma", "no-cache"},
        {"Cache-Control", "no-cache"},
        {"Content-Length", std::to_string(content_.size())},
        {"Content-Type", mime_type_for(extension)},
        {"Access-Control-Allow-Headers", "*"},
        {"Access-Control-Allow-Methods", "*"},
        {"Access-Control-Allow-Origin", "*"},
    };
    for (std::size_t i = 0; i < 7; ++i) {
        headers_[i].name = fixed[i].first;
        headers_[i].value = fixed[i].second;
    }
}

std::string WebReply::head(std::size_t extra) const {
    static constexpr std::string_view kStatusLine = "HTTP/1.0 200 OK\r\n";
    std::size_t size = kStatusLine.size() + 2 + extra;
    for (const HttpHeader& header : headers_) {
        size += header.name.size() + 2 + header.value.size() + 2;
    }
    std::string text;
    // Reserving the whole size, plus `extra`, lets to_single_buffer append the body without a
    // second allocation.
    text.reserve(size);
    text.append(kStatusLine);
    for (const HttpHeader& header : headers_) {
        text.append(header.name).append(": ").append(header.value).append("\r\n");
    }
    text.append("\r\n");
    return text;
}

// The status line, the headers and the empty line go in one piece (one
// allocation, not one per line); the content stays shared.
ReplyBuffers WebReply::to_buffers() const {
    ReplyBuffers result;
    result.storages.reserve(2);
    result.storages.emplace_back(head(0));
    result.storages.push_back(content_);
    result.views.reserve(2);
    // Each view points into a string owned by the shared storage that travels with it in the
    // result, so the views stay valid as long as the result lives.
    for (const SharedBuffer& piece : result.storages) {
        result.views.push_back(piece.buffer());
    }
    return result;
}

SharedBuffer WebReply::to_single_buffer() const {
    const boost::asio::const_buffer content = content_.buffer();
    // Passing the body's size as `extra` makes the single string big enough for the head and the
    // body together.
    std::string whole = head(content.size());
    whole.append(static_cast<const char*>(content.data()), content.size());
    return SharedBuffer(std::move(whole));
}

}  // namespace qv::web
