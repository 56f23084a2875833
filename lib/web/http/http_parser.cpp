/*
 * Parses HTTP/1.x messages incrementally from bytes split in any way. parse dispatches on
 * body_mode_: first consume_head_byte runs a byte-at-a-time state machine over the start line and
 * headers, then start_body picks chunked, counted or until-close framing from the headers. Body
 * bytes pass through deliver, to the callback for a response or into the request's content when
 * wanted. settle keeps the first result other than kNeedMore, so every later parse or
 * connection_ended call returns it unchanged. The response constructor starts the head at the
 * "HTTP/" prefix.
 */
#include "web/http/http_parser.hpp"

#include "platform/text/ascii.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::web {
namespace {

// A chunk larger than this is refused rather than waited for.
constexpr std::uint64_t kMaxChunkSize = std::numeric_limits<std::int32_t>::max();

bool is_control(unsigned char c) {
    return c <= 0x1F || c == 0x7F;
}
bool is_separator(unsigned char c) {
    return c == '\t' || c == ' ' ||
           std::string_view("\"(),/:;<=>?@[\\]{}").find(char(c)) != std::string_view::npos;
}
// Tokens are printable ASCII other than separators; any byte of 0x80 or above is refused.
bool is_token(unsigned char c) {
    return c < 0x80 && !is_control(c) && !is_separator(c);
}
bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t';
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// A Content-Length value: decimal digits only, around them at most blanks.
// None when it is anything else or does not fit.
std::optional<std::uint64_t> read_content_length(std::string_view text) {
    // Only spaces are trimmed, not tabs: " 42 " reads as 42, while "\t42" gives none.
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        // The bound before each digit keeps value*10+9 within uint64_t: (max-9)/10 is
        // 1844674407370955160, so the largest values, the maximum itself included, come back as
        // none rather than wrapping.
        if (!is_digit(c) || value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

HttpParser::HttpParser(HttpRequest& request, BodyWanted body_wanted)
    : message_(request), request_(&request), body_wanted_(std::move(body_wanted)) {}

HttpParser::HttpParser(HttpResponse& response, BodyCallback on_body)
    : message_(response),
      response_(&response),
      on_body_(std::move(on_body)),
      head_state_(HeadState::kProtocol) {}

ParseResult HttpParser::parse(const char* data, std::size_t size) {
    // After a final result, further input is ignored and that same result is returned again.
    if (settled_) {
        return outcome_;
    }
    switch (body_mode_) {
        case BodyMode::kHead:
            return settle(parse_head(data, size));
        case BodyMode::kChunked:
            return settle(parse_chunks(data, size));
        case BodyMode::kLength:
            return settle(parse_length(data, size));
        case BodyMode::kUntilClose:
            // An until-close body never finishes here; only connection_ended can complete it.
            deliver(data, size);
            return kNeedMore;
    }
    // Reached only if body_mode_ holds a value outside the four cases.
    return settle(kBad);
}

ParseResult HttpParser::connection_ended() {
    if (settled_) {
        return outcome_;
    }
    // A close completes only an until-close response; a close in the head, inside a chunk or short
    // of the Content-Length is a bad message.
    return settle(body_mode_ == BodyMode::kUntilClose ? kComplete : kBad);
}

ParseResult HttpParser::settle(ParseResult result) {
    // kNeedMore is never stored, so parsing can go on; kComplete and kBad both settle the parser
    // for good.
    if (result != kNeedMore) {
        settled_ = true;
        outcome_ = result;
    }
    return result;
}

ParseResult HttpParser::parse_head(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        // head_length_ counts the bytes of the current head and restarts after an interim
        // response, so the limit applies to each head separately.
        if (++head_length_ > kMaxHeadLength) {
            return kBad;
        }
        const ParseResult result = consume_head_byte(static_cast<unsigned char>(data[i]));
        if (result != kComplete) {
            if (result == kBad) {
                return kBad;
            }
            continue;
        }
        // Only a response parser has a status; a request always goes on to its body.
        const int status = response_ ? response_->status_code() : 0;
        if (status >= 100 && status <= 199) {
            // An interim answer ("100 Continue"); the final response follows it.
            response_->start_over();
            // The state returns to the "HTTP/" match so the final response is read from the very
            // next byte in this same loop, e.g. "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200
            // OK\r\n...".
            head_length_ = 0;
            protocol_matched_ = 0;
            head_state_ = HeadState::kProtocol;
            continue;
        }
        // The bytes after the head's final LF begin the body: with 10 bytes in and the LF at index
        // 6, start_body gets the last 3.
        return start_body(data + i + 1, size - i - 1);
    }
    return kNeedMore;
}

ParseResult HttpParser::consume_head_byte(unsigned char c) {
    const auto go = [this](HeadState next) {
        head_state_ = next;
        return kNeedMore;
    };
    switch (head_state_) {
        case HeadState::kRequestStart:  // empty lines before the request line are skipped
            if (c == '\r') {
                return go(HeadState::kEmptyLineFeed);
            }
            if (is_token(c)) {
                request_->append_to_method(static_cast<char>(c));
                return go(HeadState::kMethod);
            }
            return kBad;
        case HeadState::kEmptyLineFeed:
            head_state_ = HeadState::kRequestStart;
            return c == '\n' ? kNeedMore : kBad;
        case HeadState::kMethod:
            if (c == ' ') {
                return go(HeadState::kTarget);
            }
            // A method grows only while shorter than kMaxMethodLength; its first byte went in at
            // kRequestStart.
            if (is_token(c) && request_->method().size() < kMaxMethodLength) {
                request_->append_to_method(static_cast<char>(c));
                return kNeedMore;
            }
            return kBad;
        case HeadState::kTarget:
            if (c == ' ') {
                // If Uri rejects the target, the parser is settled as bad before the exception is
                // rethrown, so a later parse returns kBad instead of resuming mid-line.
                try {
                    request_->set_uri(Uri(target_));
                } catch (...) {
                    settle(kBad);
                    throw;
                }
                target_.clear();
                protocol_matched_ = 0;
                return go(HeadState::kProtocol);
            }
            // A control byte makes the target bad, and so does a target already
            // kMaxRequestTargetLength bytes long; other bytes, non-ASCII ones included, are kept
            // as written.
            if (is_control(c) || target_.size() >= kMaxRequestTargetLength) {
                return kBad;
            }
            target_.push_back(static_cast<char>(c));
            return kNeedMore;
        case HeadState::kProtocol: {
            static constexpr std::string_view kProtocol = "HTTP/";
            // Each byte must equal the next character of "HTTP/" exactly, case included, so
            // "http/" is bad at its first byte.
            if (c != static_cast<unsigned char>(kProtocol[protocol_matched_])) {
                return kBad;
            }
            return ++protocol_matched_ == kProtocol.size() ? go(HeadState::kMajorFirst) : kNeedMore;
        }
        case HeadState::kMajorFirst:
            if (!is_digit(c)) {
                return kBad;
            }
            message_.set_version_major(c - '0');
            return go(HeadState::kMajor);
        case HeadState::kMajor:  // absurdly long version numbers are bad rather than overflowing
            if (c == '.') {
                return go(HeadState::kMinorFirst);
            }
            // Digits are added only while the number is below 1000, so at most four are read:
            // "9999" is accepted, and a fifth digit is bad.
            if (is_digit(c) && message_.version_major() < 1000) {
                message_.set_version_major(message_.version_major() * 10 + (c - '0'));
                return kNeedMore;
            }
            return kBad;
        case HeadState::kMinorFirst:
            if (!is_digit(c)) {
                return kBad;
            }
            message_.set_version_minor(c - '0');
            return go(HeadState::kMinor);
        case HeadState::kMinor:
            if (is_digit(c) && message_.version_minor() < 1000) {
                message_.set_version_minor(message_.version_minor() * 10 + (c - '0'));
                return kNeedMore;
            }
            // A request line ends with CR after its version; a response status line needs a space
            // and a status code next.
            if (c == '\r' && request_) {
                return go(HeadState::kLineFeed);
            }
            if (c == ' ' && response_) {
                status_ = 0;
                status_digits_ = 0;
                return go(HeadState::kStatus);
            }
            return kBad;
        case HeadState::kStatus:
            if (!is_digit(c)) {
                return kBad;
            }
            // Exactly three digits are read: "404" gives 4, then 40, then 404, which sets the
            // status; a shorter code meets a non-digit and is bad.
            status_ = status_ * 10 + (c - '0');
            if (++status_digits_ < 3) {
                return kNeedMore;
            }
            response_->set_status_code(status_);
            return go(HeadState::kBeforeReason);
        case HeadState::kBeforeReason:  // blanks before the reason are not part of it
            // A CR straight after the code also goes to kLineFeed, so "HTTP/1.1 200\r\n" with no
            // reason is accepted.
            return is_blank(c) ? kNeedMore
                               : line_text_byte(c, response_->reason_, HeadState::kReason);
        case HeadState::kReason:
            return line_text_byte(c, response_->reason_, HeadState::kReason);
        case HeadState::kLineFeed:
            head_state_ = HeadState::kLineStart;
            return c == '\n' ? kNeedMore : kBad;
        case HeadState::kLineStart:
            // A CR at the start of a line begins the empty line that ends the head.
            if (c == '\r') {
                return go(HeadState::kEmptyLineEndFeed);
            }
            // A blank can start a line only once there is at least one header; e.g. "A: a\r\n
            // b\r\n" gives A the value "a b".
            if (is_blank(c) && !message_.headers().empty()) {
                // A folded continuation of the last value.
                message_.headers().back().value.push_back(static_cast<char>(c));
                return go(HeadState::kFoldBlanks);
            }
            if (is_token(c)) {
                // A new header starts with its first name byte; its value stays empty until after
                // the colon.
                message_.headers().push_back(HttpHeader{std::string(1, static_cast<char>(c)), {}});
                return go(HeadState::kName);
            }
            return kBad;
        case HeadState::kFoldBlanks:  // one blank stands for them all
            return is_blank(c)
                       ? kNeedMore
                       : line_text_byte(c, message_.headers().back().value, HeadState::kValue);
        case HeadState::kName:
            if (c == ':') {
                return go(HeadState::kAfterColon);
            }
            if (is_token(c)) {
                message_.headers().back().name.push_back(static_cast<char>(c));
                return kNeedMore;
            }
            return kBad;
        case HeadState::kAfterColon:
            // Exactly one space must follow the colon: "Name: v" is read, while "Name:v",
            // "Name:\tv" and an empty "Name:\r\n" are bad; further blanks become part of the
            // value.
            head_state_ = HeadState::kValue;
            return c == ' ' ? kNeedMore : kBad;
        case HeadState::kValue:
            return line_text_byte(c, message_.headers().back().value, HeadState::kValue);
        case HeadState::kEmptyLineEndFeed:
            // The head is complete only on the LF of the empty line; the byte after it belongs to
            // the body.
            return c == '\n' ? kComplete : kBad;
    }
    return kBad;
}

ParseResult HttpParser::line_text_byte(unsigned char c, std::string& text, HeadState text_state) {
    // CR ends the line in any text state and leaves the LF to kLineFeed; other control bytes, tab
    // included, are refused.
    if (c == '\r') {
        head_state_ = HeadState::kLineFeed;
        return kNeedMore;
    }
    if (is_control(c)) {
        return kBad;
    }
    text.push_back(static_cast<char>(c));
    head_state_ = text_state;
    return kNeedMore;
}

ParseResult HttpParser::start_body(const char* data, std::size_t size) {
    // The request's callback decides, once the head is known, whether body bytes are kept in its
    // content.
    if (request_ && body_wanted_) {
        store_body_ = body_wanted_(*request_);
    }
    if (response_) {
        const int status = response_->status_code();
        // 204 and 304 responses end at their head whatever their headers say, and bytes after it
        // are not delivered.
        if (status == 204 || status == 304) {
            return kComplete;
        }
    }
    // Two lengths, or a length beside chunks in a request, are how a message is
    // made to end in one place for us and in another for whoever else reads it.
    std::optional<std::uint64_t> length;
    const std::vector<std::string> lengths = message_.find_headers("Content-Length");
    for (const std::string& text : lengths) {
        const std::optional<std::uint64_t> value = read_content_length(text);
        // Every Content-Length must parse and all must agree: "5" with "5" gives 5, but "5" with
        // "6", or "5x", is bad.
        if (!value || (length && *length != *value)) {
            return kBad;
        }
        length = value;
    }
    const boost::optional<std::string> transfer_encoding = message_.get_header("Transfer-Encoding");
    // In a response both may appear; a chunked Transfer-Encoding is then used and the length
    // ignored.
    if (request_ && transfer_encoding && length) {
        return kBad;
    }
    // Only the first Transfer-Encoding value is checked, and it must be exactly "chunked" ignoring
    // case; any other value falls through to the length, or to an until-close response or a
    // body-less request.
    if (transfer_encoding && boost::algorithm::iequals(*transfer_encoding, "chunked")) {
        body_mode_ = BodyMode::kChunked;
        chunk_state_ = ChunkState::kSize;
        return parse_chunks(data, size);
    }
    if (length) {
        // A request's declared length is checked up front against kMaxRequestBodyLength; a
        // response's is not limited here.
        if (request_ && *length > kMaxRequestBodyLength) {
            return kBad;
        }
        content_length_ = *length;
        body_mode_ = BodyMode::kLength;
        return parse_length(data, size);
    }
    if (request_) {
        return kComplete;  // a request without a length has no body
    }
    // A response without a length or chunks runs to the end of the connection.
    body_mode_ = BodyMode::kUntilClose;
    // Bytes already read past the head are the body's start.
    deliver(data, size);
    return kNeedMore;
}

ParseResult HttpParser::parse_length(const char* data, std::size_t size) {
    // wanted is what the length still allows, so bytes beyond the body are never delivered: with
    // length 10, 4 received and 8 arriving, 6 go out and the result is kComplete.
    const std::uint64_t wanted = content_length_ - received_;
    deliver(data, static_cast<std::size_t>(std::min<std::uint64_t>(size, wanted)));
    return received_ == content_length_ ? kComplete : kNeedMore;
}

ParseResult HttpParser::parse_chunks(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        switch (chunk_state_) {
            case ChunkState::kSize: {
                const int digit = platform::ascii_hex_digit_value(static_cast<char>(c));
                if (digit >= 0) {
                    // Hex digits build the size, e.g. "1A" gives 1*16+10 = 26; the check after
                    // each digit refuses a size the moment it passes kMaxChunkSize.
                    chunk_size_ = chunk_size_ * 16 + static_cast<unsigned>(digit);
                    chunk_size_seen_ = true;
                    if (chunk_size_ > kMaxChunkSize) {
                        return kBad;
                    }
                } else if (c == ';') {
                    // Extension text after ';' is skipped, whatever it holds, up to the CR.
                    chunk_state_ = ChunkState::kExtension;
                } else if (c == '\r') {
                    chunk_state_ = ChunkState::kSizeLineFeed;
                } else {
                    return kBad;
                }
                break;
            }
            case ChunkState::kExtension:
                if (c == '\r') {
                    chunk_state_ = ChunkState::kSizeLineFeed;
                }
                break;
            case ChunkState::kSizeLineFeed:
                // A size line with no digits is bad, and so is a CR not followed by LF.
                if (c != '\n' || !chunk_size_seen_) {
                    return kBad;
                }
                // For a request, the body so far plus the announced chunk must stay within
                // kMaxRequestBodyLength; this is checked before any of the chunk's data arrives.
                if (request_ && received_ + chunk_size_ > kMaxRequestBodyLength) {
                    return kBad;
                }
                chunk_size_seen_ = false;
                chunk_taken_ = 0;
                chunk_state_ =
                    chunk_size_ > 0 ? ChunkState::kData : ChunkState::kLastCarriageReturn;
                break;
            case ChunkState::kData: {  // handed on as it arrives
                // As much of the chunk as the buffer holds is taken at once, and i moves to the
                // last byte taken because the loop adds one: with i=5, 20 bytes and 30 of the
                // chunk left, 15 are taken and i becomes 19.
                const std::size_t take = static_cast<std::size_t>(
                    std::min<std::uint64_t>(size - i, chunk_size_ - chunk_taken_));
                deliver(data + i, take);
                chunk_taken_ += take;
                i += take - 1;
                if (chunk_taken_ == chunk_size_) {
                    // Zeroing the size lets the next size line build from zero.
                    chunk_size_ = 0;
                    chunk_state_ = ChunkState::kDataEnd;
                }
                break;
            }
            case ChunkState::kDataEnd:  // the data ends exactly at its size
                if (c != '\r') {
                    return kBad;
                }
                chunk_state_ = ChunkState::kDataLineFeed;
                break;
            case ChunkState::kDataLineFeed:
                if (c != '\n') {
                    return kBad;
                }
                chunk_state_ = ChunkState::kSize;
                break;
            case ChunkState::kLastCarriageReturn:  // no trailer headers
                // After the zero-size line only an immediate CRLF is accepted, so any trailer line
                // is bad.
                if (c != '\r') {
                    return kBad;
                }
                chunk_state_ = ChunkState::kLastLineFeed;
                break;
            case ChunkState::kLastLineFeed:
                // Bytes after the final LF in the same buffer are left unread.
                return c == '\n' ? kComplete : kBad;
        }
    }
    return kNeedMore;
}

void HttpParser::deliver(const char* data, std::size_t size) {
    // Empty pieces are dropped so the callback never sees a zero size.
    if (size == 0) {
        return;
    }
    // A callback takes precedence; a request's body is stored only when the body_wanted_ callback
    // asked for it, and otherwise it is counted and discarded.
    if (on_body_) {
        on_body_(data, size);
    } else if (request_ && store_body_) {
        request_->append_to_content(data, size);
    }
    // received_ counts every delivered body byte, stored or not, which the length and
    // request-limit checks rely on.
    received_ += size;
}

}  // namespace qv::web
