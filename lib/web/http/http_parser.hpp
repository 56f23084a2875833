#pragma once
// The incremental HTTP/1.x parser of the local servers (requests) and of the
// client (responses). It is fed whatever each socket read returned and answers,
// after every feed, whether the message is bad, complete or needs more bytes.

#include "web/http/http_request.hpp"
#include "web/http/http_response.hpp"

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::web {

enum ParseResult : int { kBad = 0, kComplete = 1, kNeedMore = 2 };

// What a peer can make us hold. Past a limit the message is bad.
constexpr std::size_t kMaxMethodLength = 32;
constexpr std::size_t kMaxRequestTargetLength = 8 * 1024;
constexpr std::size_t kMaxHeadLength = 16 * 1024;
constexpr std::size_t kMaxRequestBodyLength = 1024 * 1024;  // responses stream theirs

class HttpParser : private boost::noncopyable {
public:
    using BodyCallback = boost::function<void(const char*, std::size_t)>;
    // Asked once the head of a request is read: whether its body is stored.
    using BodyWanted = boost::function<bool(const HttpRequest&)>;

    // Fills `request`, which must outlive the parser; the body goes to its
    // content, unless `body_wanted` says no: then its bytes are read and
    // dropped, still counted against the body's limit, so that a body nobody
    // reads costs nothing to hold. Without `body_wanted` every body is stored.
    explicit HttpParser(HttpRequest& request, BodyWanted body_wanted = {});
    // Fills the head of `response`, which must outlive the parser; body bytes go
    // to `on_body` as they arrive. Interim (1xx) responses are skipped.
    HttpParser(HttpResponse& response, BodyCallback on_body);

    // Feeds the next bytes of the connection. After kBad or kComplete the message
    // is settled and later bytes are ignored. Throws qv::web::SyntaxError when a
    // request target is not a well formed URI reference.
    ParseResult parse(const char* data, std::size_t size);

    // Tells the parser that the peer closed the connection: complete for a response
    // whose body runs to the end of the connection, bad for a message cut short.
    ParseResult connection_ended();

private:
    enum class BodyMode { kHead, kChunked, kLength, kUntilClose };

    // Where the head machine stands: the byte it waits for next.
    enum class HeadState {
        kRequestStart,     // the method's first byte, or CR of an empty line before it
        kEmptyLineFeed,    // LF of an empty line before the request line
        kMethod,           // more of the method, or the blank after it
        kTarget,           // the request target up to its blank
        kProtocol,         // "HTTP/", one byte at a time
        kMajorFirst,       // the first digit of the major version
        kMajor,            // more digits, or the dot
        kMinorFirst,       // the first digit of the minor version
        kMinor,            // more digits, then CR (request) or a blank (response)
        kStatus,           // the three status digits
        kBeforeReason,     // blanks before the reason, or CR when there is none
        kReason,           // the reason phrase up to CR
        kLineFeed,         // LF after the start line or a header line
        kLineStart,        // a header name, a folded continuation, or CR of the empty line
        kFoldBlanks,       // the blanks that start a folded continuation
        kName,             // more of a header name, or its colon
        kAfterColon,       // the one blank after the colon
        kValue,            // the header value up to CR
        kEmptyLineEndFeed  // LF of the empty line that ends the head
    };

    // Where the chunk machine stands.
    enum class ChunkState {
        kSize,                // hexadecimal digits, then ";" or CR
        kExtension,           // ignored up to CR
        kSizeLineFeed,        // LF after the size line
        kData,                // the chunk's bytes
        kDataEnd,             // CR right after the data
        kDataLineFeed,        // LF after the data
        kLastCarriageReturn,  // CR of the empty line after the last chunk
        kLastLineFeed         // LF of that line
    };

    ParseResult parse_head(const char* data, std::size_t size);
    // One byte of the head: kBad, kComplete at the end of the empty line, else kNeedMore.
    ParseResult consume_head_byte(unsigned char c);
    // A byte of text that runs to the end of its line (the reason phrase, a header
    // value): CR ends the line, any other control byte is bad, the rest joins `text`
    // and the machine stays in (or moves to) `text_state`.
    ParseResult line_text_byte(unsigned char c, std::string& text, HeadState text_state);
    ParseResult start_body(const char* data, std::size_t size);
    ParseResult parse_chunks(const char* data, std::size_t size);
    ParseResult parse_length(const char* data, std::size_t size);
    void deliver(const char* data, std::size_t size);
    ParseResult settle(ParseResult result);

    HttpMessage& message_;
    HttpRequest* request_ = nullptr;
    HttpResponse* response_ = nullptr;
    BodyCallback on_body_;
    BodyWanted body_wanted_;
    bool store_body_ = true;

    BodyMode body_mode_ = BodyMode::kHead;
    HeadState head_state_ = HeadState::kRequestStart;
    ChunkState chunk_state_ = ChunkState::kSize;
    std::size_t protocol_matched_ = 0;  // bytes of "HTTP/" seen
    int status_digits_ = 0;
    int status_ = 0;
    std::string target_;  // the request target, checked whole at its end
    std::size_t head_length_ = 0;
    bool chunk_size_seen_ = false;  // a hexadecimal digit came on the size line
    std::uint64_t chunk_size_ = 0;
    std::uint64_t chunk_taken_ = 0;
    std::uint64_t content_length_ = 0;
    std::uint64_t received_ = 0;
    bool settled_ = false;
    ParseResult outcome_ = kNeedMore;
};

}  // namespace qv::web
