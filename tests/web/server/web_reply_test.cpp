/*
 * Checks how WebReply serializes: wire() joins the views of to_buffers() into the bytes one
 * gathered write would send. The tests compare those bytes with a fixed expected reply, with
 * to_single_buffer's one-piece copy, and with single header values. prepare_headers fills the
 * seven headers from the Uri and content set before it, so it runs after set_uri and set_content.
 * SharedBuffer's constructors, and copies sharing storage, are checked at the end.
 */
#include "web/server/web_reply.hpp"

#include "web/server/expected_reply.hpp"

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>

#include <string>

namespace qv::web {
namespace {

// The bytes one gathered write of the reply puts on the wire.
std::string wire(const WebReply& reply) {
    const ReplyBuffers buffers = reply.to_buffers();
    std::string bytes;
    for (const boost::asio::const_buffer& view : buffers.views) {
        // Appending by size rather than as C strings keeps embedded zero bytes, which the content
        // tests depend on.
        bytes.append(static_cast<const char*>(view.data()), view.size());
    }
    return bytes;
}

std::string content_type_of(const std::string& target) {
    WebReply reply;
    if (!target.empty()) {
        // An empty target leaves the Uri unset, the state the bad-request page is built in.
        reply.set_uri(Uri(target));
    }
    reply.prepare_headers();
    return reply.headers().at(3).value;
}

TEST(WebReplyTest, ReplyIsStatusLineSevenHeadersAndBody) {
    WebReply reply;
    reply.set_uri(Uri("/api/1/x.json?api=https%3A%2F%2Fservice"));
    reply.set_content(SharedBuffer("{}"));
    reply.prepare_headers();
    EXPECT_EQ(wire(reply), test::kExpectedJsonReply);
}

TEST(WebReplyTest, ContentTypeFollowsTheExtensionOfTheDecodedPath) {
    // Matching is case-sensitive and uses only the last segment's extension: "/a.JSON" and
    // "/dir.json/file" both fall back to text/plain, and a fragment such as "#top" does not hide
    // ".html".
    const struct {
        const char* target;
        const char* type;
    } cases[] = {
        {"/api/2/status.jsonp?callback=f", "text/javascript"},
        {"/favicon.ico", "image/x-icon"},
        {"/settings.html#top", "text/html"},
        {"/logo%2Epng", "image/png"},  // the extension is read after decoding
        {"/a.JSON", "text/plain"},
        {"/notes.txt", "text/plain"},
        {"/dir.json/file", "text/plain"},
        {"/", "text/plain"},
        {"", "text/plain"},  // no Uri set, as for the bad-request page
    };
    for (const auto& c : cases) {
        EXPECT_EQ(content_type_of(c.target), c.type) << c.target;
    }
}

TEST(WebReplyTest, PrepareHeadersLeavesExactlySevenWhateverWasThere) {
    WebReply reply;
    reply.set_content(SharedBuffer("abc"));
    // The second prepare must replace the headers, not add to them: there are still seven, and
    // Content-Length follows the new six-byte content.
    reply.prepare_headers();
    reply.set_content(SharedBuffer("abcdef"));
    reply.prepare_headers();
    ASSERT_EQ(reply.headers().size(), 7u);
    EXPECT_EQ(reply.headers()[2].name, "Content-Length");
    EXPECT_EQ(reply.headers()[2].value, "6");
}

TEST(WebReplyTest, ContentIsSentWholeZeroBytesIncludedAndNeverCopied) {
    // Four bytes, two of them zero. Handling them as a C string would cut the body to one byte,
    // and Content-Length would then not be 4.
    const std::string body("a\0b\0", 4);
    WebReply reply;
    reply.set_content(SharedBuffer(body.data(), body.size()));
    reply.prepare_headers();
    EXPECT_EQ(reply.headers()[2].value, "4");
    const ReplyBuffers buffers = reply.to_buffers();
    ASSERT_FALSE(buffers.views.empty());
    // The last piece is the reply's own storage, not a copy of it.
    EXPECT_EQ(buffers.views.back().data(), reply.content().buffer().data());
    // Comparing the last four wire bytes shows the zero bytes reach the wire.
    EXPECT_EQ(wire(reply).substr(wire(reply).size() - 4), body);
}

TEST(WebReplyTest, EmptyContentSendsLengthZeroAndNoBody) {
    WebReply reply;
    reply.prepare_headers();
    EXPECT_EQ(reply.headers()[2].value, "0");
    const std::string bytes = wire(reply);
    // With no body, the wire ends right after the blank line that closes the headers.
    EXPECT_EQ(bytes.substr(bytes.size() - 4), "\r\n\r\n");
}

TEST(WebReplyTest, SingleBufferCarriesTheBytesOfTheGatheredWrite) {
    const struct {
        const char* target;
        SharedBuffer content;
    } cases[] = {
        {"/api/1/x.json", SharedBuffer("{}")},
        {"/favicon.ico", SharedBuffer("a\0b\0", 4)},
        {"/empty", SharedBuffer()},
        {"/large.html", SharedBuffer(std::string(100 * 1024, 'x'))},
    };
    for (const auto& c : cases) {
        WebReply reply;
        reply.set_uri(Uri(c.target));
        reply.set_content(c.content);
        reply.prepare_headers();
        // to_single_buffer must give exactly the bytes of the gathered write, for a 100 KiB body
        // and an empty one alike.
        const SharedBuffer storage = reply.to_single_buffer();
        const boost::asio::const_buffer single = storage.buffer();
        EXPECT_EQ(std::string(static_cast<const char*>(single.data()), single.size()), wire(reply))
            << c.target;
    }
}

TEST(WebReplyTest, BadRequestPageIsTheHtmlAndTwoZeroBytes) {
    const SharedBuffer storage = bad_request_page();
    const boost::asio::const_buffer page = storage.buffer();
    // The page is 89 characters of HTML plus two zero bytes, 91 in all, which is the
    // Content-Length the server test expects for it.
    EXPECT_EQ(std::string(static_cast<const char*>(page.data()), page.size()),
              std::string("<html><head><title>Bad Request</title></head><body><h1>400 Bad "
                          "Request</h1></body></html>") +
                  std::string(2, '\0'));
}

TEST(WebReplyTest, SharedBufferConstructorsTakeTheirBytes) {
    const std::string kept("k\0l", 3);
    // A bare C string stops at its first zero, so "ab\0cd" yields "ab". The pointer-and-size and
    // std::string forms keep every byte.
    const struct {
        const char* name;
        SharedBuffer buffer;
        std::string bytes;
    } cases[] = {
        {"default", SharedBuffer(), ""},
        {"text stops at its NUL", SharedBuffer("ab\0cd"), "ab"},
        {"pointer and size keep NULs", SharedBuffer("ab\0cd", 5), std::string("ab\0cd", 5)},
        {"string keeps NULs", SharedBuffer(kept), kept},
        {"string taken over keeps NULs", SharedBuffer(std::string("x\0y", 3)),
         std::string("x\0y", 3)},
    };
    for (const auto& c : cases) {
        const boost::asio::const_buffer view = c.buffer.buffer();
        EXPECT_EQ(std::string(static_cast<const char*>(view.data()), view.size()), c.bytes)
            << c.name;
        EXPECT_EQ(c.buffer.size(), c.bytes.size()) << c.name;
    }
    const SharedBuffer original("shared");
    const SharedBuffer copy = original;
    // A copy points at the same bytes as its original.
    EXPECT_EQ(copy.buffer().data(), original.buffer().data());
}

}  // namespace
}  // namespace qv::web
