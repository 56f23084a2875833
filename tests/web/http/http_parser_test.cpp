/*
 * Checks HttpParser against tables of requests and responses, each fed whole, split in two at
 * every byte position and one byte per feed, so no outcome may depend on where reads end.
 * feed_pieces drives one parser through one set of cuts and records which byte settled it.
 * for_every_split makes the sets of cuts and checks that byte against the case's tail. Requests
 * also run with their body stored by default, wanted or refused through the BodyWanted question.
 * Responses stream their body into a callback and may end with the connection. A malformed target
 * makes the parser throw once and then stay bad.
 */
#include "web/http/http_parser.hpp"

#include "web/errors.hpp"
#include "web/http/header_pairs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qv::web {
namespace {

using test::Headers;
using test::headers_of;

// How one way of feeding a message ended.
struct Fed {
    // Starting at kNeedMore lets the feeding loop run at least once, and lets an input that never
    // settles keep that result.
    ParseResult result = kNeedMore;
    // Stays npos when the settling piece was longer than one byte, since only a one-byte piece
    // pins down the deciding byte.
    std::size_t settled_at = std::string::npos;  // the byte that decided, with one-byte feeds
};

// Feeds the pieces of `input` between consecutive `cuts`, stopping once settled;
// then, when asked, tells the parser that the connection ended.
template <class Parse, class End>
Fed feed_pieces(const std::string& input, const std::vector<std::size_t>& cuts, Parse parse,
                End connection_ended, bool close) {
    Fed fed;
    std::size_t begin = 0;
    // Makes cuts.size() + 1 pieces and stops once the parser settles, so bytes after the decision
    // are never offered. For example, cuts {3} on a 10-byte input feed [0,3) and then [3,10).
    for (std::size_t i = 0; i <= cuts.size() && fed.result == kNeedMore; ++i) {
        // The last piece always runs to the end of the input.
        const std::size_t end = i < cuts.size() ? cuts[i] : input.size();
        // A cut at 0 or at input.size() gives an empty piece, so the parser must take a zero-size
        // feed without settling on it.
        fed.result = parse(input.data() + begin, end - begin);
        if (fed.result != kNeedMore && end - begin == 1) {
            fed.settled_at = begin;
        }
        begin = end;
    }
    // connection_ended is called only when the bytes alone left the message open, so a settled
    // result is never overwritten.
    if (fed.result == kNeedMore && close) {
        fed.result = connection_ended();
    }
    return fed;
}

// Every way a message can be fed: whole, split in two at every byte position
// (for messages of up to 4 KiB), and one byte per feed. `run(cuts)` feeds and
// judges one way; with one-byte feeds the deciding byte must be the one that
// `tail` follows.
template <class Run>
void for_every_split(const std::string& input, const std::string& tail, ParseResult expected,
                     Run run) {
    // No cuts feed the whole input as one piece.
    run(std::vector<std::size_t>{});
    // Each cut feeds the whole input again, so two-piece splits cost grows with the square of the
    // size. Larger inputs, such as the body-at-limit request, skip them.
    if (input.size() <= 4096) {
        // Includes cut 0 and cut input.size(), each of which yields an empty piece at one end.
        for (std::size_t cut = 0; cut <= input.size(); ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            run(std::vector<std::size_t>{cut});
        }
    }
    // Cuts at 1 through size-1 make every piece one byte. A 3-byte input gets cuts {1,2}, so it is
    // fed as [0,1), [1,2), [2,3). An empty input gets no cuts and one empty feed.
    std::vector<std::size_t> bytes;
    for (std::size_t at = 1; at < input.size(); ++at) {
        bytes.push_back(at);
    }
    SCOPED_TRACE("one byte per feed");
    const Fed fed = run(bytes);
    // Checked only when the case settles and this run settled the same way. For "no blank after
    // the colon" (27 bytes, tail "\r\n\r\n"), the deciding byte is 27 - 4 - 1 = 22, the 'h' right
    // after the colon.
    if (expected != kNeedMore && fed.result == expected && !input.empty()) {
        EXPECT_EQ(fed.settled_at, input.size() - tail.size() - 1);
    }
}

// One request, what parsing it must return, and for kComplete the fields it must yield. An empty
// tail means the input's last byte decides.
struct RequestCase {
    std::string name;
    std::string input;
    ParseResult result;
    std::string tail = "";  // bytes after the one that decided
    std::string method = "";
    std::string target = "";
    int major = 0;
    int minor = 0;
    Headers headers = {};
    std::string content = "";
};

// Cases named "at the limit" sit exactly on a parser limit and must complete. Their "beyond"
// partners add one byte and must fail.
std::vector<RequestCase> request_cases() {
    const std::string get = "GET / HTTP/1.1\r\n";
    // One slash plus kMaxRequestTargetLength - 1 letters makes a target exactly at the limit. The
    // "beyond" case adds one 'a', which is the deciding byte.
    const std::string long_target = "/" + std::string(kMaxRequestTargetLength - 1, 'a');
    // The header value alone is kMaxHeadLength bytes, so the head overruns. Its tail,
    // substr(kMaxHeadLength + 1), makes the byte at index kMaxHeadLength the deciding one. A head
    // may hold kMaxHeadLength bytes and the next is refused.
    const std::string long_head = get + "X: " + std::string(kMaxHeadLength, 'a');
    const std::string big_body(kMaxRequestBodyLength, 'b');
    // Exactly the method limit. The "beyond" case appends 'X', which is where the parser must
    // refuse.
    const std::string long_method(kMaxMethodLength, 'M');
    // kNeedMore cases never settle, so no deciding byte is checked. kBad cases with no tail must
    // fail on their final byte.
    return {
        {"leading empty lines",
         "\r\n\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n",
         kComplete,
         "",
         "GET",
         "/a",
         1,
         1,
         {{"Host", "h"}}},
        {"no headers", "GET / HTTP/1.0\r\n\r\n", kComplete, "", "GET", "/", 1, 0},
        {"long version numbers", "M-1 * HTTP/10.23\r\n\r\n", kComplete, "", "M-1", "*", 10, 23},
        {"folded value",
         get + "X: 1\r\n  2\r\n\r\n",
         kComplete,
         "",
         "GET",
         "/",
         1,
         1,
         {{"X", "1 2"}}},
        {"empty value, blank kept, case and duplicates kept",
         get + "X: \r\nY:  y\r\nx: \xE9\r\n\r\n",
         kComplete,
         "",
         "GET",
         "/",
         1,
         1,
         {{"X", ""}, {"Y", " y"}, {"x", "\xE9"}}},
        {"body of given length, later bytes ignored",
         "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello world",
         kComplete,
         " world",
         "POST",
         "/p",
         1,
         1,
         {{"Content-Length", "5"}},
         "hello"},
        {"length with blanks",
         get + "Content-Length:  3 \r\n\r\nabc",
         kComplete,
         "",
         "GET",
         "/",
         1,
         1,
         {{"Content-Length", " 3 "}},
         "abc"},
        {"zero length",
         get + "Content-Length: 0\r\n\r\n",
         kComplete,
         "",
         "GET",
         "/",
         1,
         1,
         {{"Content-Length", "0"}}},
        {"chunked body",
         get + "Transfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n5;a=b\r\npedia\r\n0\r\n\r\n",
         kComplete,
         "",
         "GET",
         "/",
         1,
         1,
         {{"Transfer-Encoding", "chunked"}},
         "wikipedia"},
        {"target at the limit", "GET " + long_target + " HTTP/1.1\r\n\r\n", kComplete, "", "GET",
         long_target, 1, 1},
        {"body at the limit",
         get + "Content-Length: " + std::to_string(big_body.size()) + "\r\n\r\n" + big_body,
         kComplete,
         "",
         "GET",
         "/",
         1,
         1,
         {{"Content-Length", std::to_string(big_body.size())}},
         big_body},
        {"same length twice",
         get + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
         kComplete,
         "",
         "GET",
         "/",
         1,
         1,
         {{"Content-Length", "3"}, {"Content-Length", "3"}},
         "abc"},
        {"method at the limit", long_method + " / HTTP/1.1\r\n\r\n", kComplete, "", long_method,
         "/", 1, 1},
        {"body still coming", get + "Content-Length: 10\r\n\r\nabcd", kNeedMore},
        {"head still coming", get + "Host: h\r\n", kNeedMore},

        {"no blank after the colon", "GET /a HTTP/1.1\r\nHost:h\r\n\r\n", kBad, "\r\n\r\n"},
        {"blank inside the target", "GET /a b HTTP/1.1\r\n", kBad, " HTTP/1.1\r\n"},
        {"colon ends the line", get + "X:\r\n\r\n", kBad, "\n\r\n"},
        {"tab inside a value", get + "X: a\tb\r\n\r\n", kBad, "b\r\n\r\n"},
        {"bare line feed", "GET / HTTP/1.1\nHost: h\r\n\r\n", kBad, "Host: h\r\n\r\n"},
        {"separator in the method", "G(T / HTTP/1.1\r\n\r\n", kBad, "T / HTTP/1.1\r\n\r\n"},
        {"folded line first", get + " X: 1\r\n\r\n", kBad, "X: 1\r\n\r\n"},
        {"trailer after the last chunk",
         get + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: y\r\n\r\n", kBad, ": y\r\n\r\n"},
        {"chunk size without digits", get + "Transfer-Encoding: chunked\r\n\r\n;x\r\n", kBad},
        {"chunk size beyond 32 bits", get + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFF", kBad},
        {"chunks beyond the body limit",
         get + "Transfer-Encoding: chunked\r\n\r\n80000\r\n" + std::string(0x80000, 'c') +
             "\r\n80001\r\n",
         kBad},
        {"length that is not a number", get + "Content-Length: abc\r\n\r\n", kBad},
        {"negative length", get + "Content-Length: -1\r\n\r\n", kBad},
        {"signed length", get + "Content-Length: +5\r\n\r\nhello", kBad, "hello"},
        {"two numbers", get + "Content-Length: 1 2\r\n\r\n", kBad},
        {"overflowing length", get + "Content-Length: 99999999999999999999\r\n\r\n", kBad},
        {"two different lengths", get + "Content-Length: 3\r\ncontent-length: 4\r\n\r\nabcd", kBad,
         "abcd"},
        {"chunks beside a length",
         get + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n4\r\nwiki\r\n0\r\n\r\n",
         kBad, "4\r\nwiki\r\n0\r\n\r\n"},
        {"any coding beside a length",
         get + "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\nwiki", kBad, "wiki"},
        {"bytes between chunk data and its end",
         get + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", kBad, "\r\n0\r\n\r\n"},
        {"chunk data ended by a bare carriage return",
         get + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\rX0\r\n\r\n", kBad, "0\r\n\r\n"},
        {"method beyond the limit", long_method + "X / HTTP/1.1\r\n\r\n", kBad,
         " / HTTP/1.1\r\n\r\n"},
        {"length beyond the body limit",
         get + "Content-Length: " + std::to_string(kMaxRequestBodyLength + 1) + "\r\n\r\n", kBad},
        {"target beyond the limit", "GET " + long_target + "a HTTP/1.1\r\n\r\n", kBad,
         " HTTP/1.1\r\n\r\n"},
        {"head beyond the limit", long_head, kBad, long_head.substr(kMaxHeadLength + 1)},
    };
}

// Each case is parsed three ways: as every parser of a request stores its body,
// with a body that is wanted, and with one that is not. An unwanted body is
// read and dropped: the outcome, where it is decided and the limits stay the
// same, and the content stays empty.
TEST(HttpParser, RequestsFedInEveryPossibleSplit) {
    // kStoredByDefault leaves the BodyWanted question unset. The other two answer it with yes or
    // no.
    enum class Body { kStoredByDefault, kWanted, kNotWanted };
    for (const RequestCase& c : request_cases()) {
        for (const Body body : {Body::kStoredByDefault, Body::kWanted, Body::kNotWanted}) {
            // The body way is printed as its enum index: 0 stored by default, 1 wanted, 2 not
            // wanted.
            SCOPED_TRACE(c.name + ", body way " + std::to_string(static_cast<int>(body)));
            for_every_split(c.input, c.tail, c.result, [&](const std::vector<std::size_t>& cuts) {
                HttpRequest request;
                // Filled by the question, once per call, so the test can count how often the
                // parser asked and about which head.
                std::vector<std::string> asked;  // the method and target of each question
                HttpParser::BodyWanted wanted;
                if (body != Body::kStoredByDefault) {
                    // Captures `body` by value and `asked` by reference. The record is the head's
                    // method and target joined by a blank, as the parser saw them when it asked.
                    wanted = [&asked, body](const HttpRequest& head) {
                        asked.push_back(head.method() + " " + head.uri().text());
                        return body == Body::kWanted;
                    };
                }
                HttpParser parser(request, wanted);
                // Requests are never told that the connection ended, so kNeedMore cases must stay
                // kNeedMore on their bytes alone.
                const Fed fed = feed_pieces(
                    c.input, cuts,
                    [&](const char* data, std::size_t size) { return parser.parse(data, size); },
                    [&] { return parser.connection_ended(); }, false);
                EXPECT_EQ(fed.result, c.result);
                // Fields are compared only for complete cases that did complete. A mismatched
                // result is already reported just above.
                if (c.result == kComplete && fed.result == kComplete) {
                    EXPECT_EQ(request.method(), c.method);
                    EXPECT_EQ(request.uri().text(), c.target);
                    EXPECT_EQ(request.version_major(), c.major);
                    EXPECT_EQ(request.version_minor(), c.minor);
                    EXPECT_EQ(headers_of(request), c.headers);
                    // A refused body is still read, so the outcome matches, but nothing of it is
                    // stored.
                    EXPECT_EQ(request.content(), body == Body::kNotWanted ? "" : c.content);
                    if (body != Body::kStoredByDefault) {
                        // Every complete request asks exactly once, with the method and target
                        // just parsed.
                        EXPECT_EQ(asked, std::vector<std::string>{c.method + " " + c.target});
                    }
                }
                // Even failed or unfinished parses never ask a second time.
                EXPECT_LE(asked.size(), 1u);
                return fed;
            });
        }
    }
}

// "%zz" is not a valid percent escape. The first parse throws SyntaxError instead of returning
// kBad. After that, both further bytes and the end of the connection yield kBad.
TEST(HttpParser, MalformedTargetRaisesSyntaxErrorThenStaysBad) {
    HttpRequest request;
    HttpParser parser(request);
    const std::string head = "GET /a%zz HTTP/1.1\r\n\r\n";
    EXPECT_THROW(parser.parse(head.data(), head.size()), SyntaxError);
    EXPECT_EQ(parser.parse(head.data(), head.size()), kBad);
    EXPECT_EQ(parser.connection_ended(), kBad);
}

// One response, how the peer ends it, and for kComplete the status line, headers and streamed body
// it must yield.
struct ResponseCase {
    std::string name;
    std::string input;
    // When true, connection_ended follows the bytes. Outcomes then depend on the peer closing, as
    // with a body read to the end of the connection.
    bool close;  // the peer closes the connection after the input
    ParseResult result;
    // Bytes after the deciding one. Ignored for close cases, which settle when the connection
    // ends.
    std::string tail = "";
    int status = 0;
    std::string reason = "";
    Headers headers = {};
    // Compared with what the body callback received, since responses hand their body to the
    // callback rather than storing it.
    std::string body = "";
};

std::vector<ResponseCase> response_cases() {
    // Most cases build on this status line, so their expected status is 200 and reason "OK".
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // The coding name is written in upper case, so chunked framing must be recognised ignoring
    // case.
    const std::string chunked = ok + "Transfer-Encoding: CHUNKED\r\n\r\n";
    return {
        {"body of given length",
         ok + "Content-Length: 5\r\n\r\nhello",
         false,
         kComplete,
         "",
         200,
         "OK",
         {{"Content-Length", "5"}},
         "hello"},
        {"no body after 204",
         "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
         false,
         kComplete,
         "",
         204,
         "No Content",
         {{"Content-Length", "5"}}},
        {"no body after 304", "HTTP/1.1 304 Not Modified\r\n\r\n", false, kComplete, "", 304,
         "Not Modified"},
        {"chunked in any case",
         chunked + "4;x=y\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n",
         false,
         kComplete,
         "",
         200,
         "OK",
         {{"Transfer-Encoding", "CHUNKED"}},
         "wikipedia"},
        {"only a whole 'chunked' chunks",
         ok + "Transfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\nabc",
         false,
         kComplete,
         "",
         200,
         "OK",
         {{"Transfer-Encoding", "gzip, chunked"}, {"Content-Length", "3"}},
         "abc"},
        {"fourth status digit starts the reason",
         "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n",
         false,
         kComplete,
         "",
         200,
         "0 OK",
         {{"Content-Length", "0"}}},
        {"blanks before the reason",
         "HTTP/1.1 404 \t Not \xC3\xA9\r\nContent-Length: 0\r\n\r\n",
         false,
         kComplete,
         "",
         404,
         "Not \xC3\xA9",
         {{"Content-Length", "0"}}},
        {"interim responses are skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n" + ok +
             "Content-Length: 2\r\n\r\nok",
         false,
         kComplete,
         "",
         200,
         "OK",
         {{"Content-Length", "2"}},
         "ok"},
        {"body to the end of the connection",
         "HTTP/1.0 200\r\nServer: s\r\n\r\nall of it",
         true,
         kComplete,
         "",
         200,
         "",
         {{"Server", "s"}},
         "all of it"},
        {"empty body to the end of the connection", "HTTP/1.0 200\r\n\r\n", true, kComplete, "",
         200, ""},
        {"body to the end, connection still open", ok + "\r\nsome", false, kNeedMore},
        {"long body is streamed", ok + "Content-Length: 5000000000\r\n\r\nabc", false, kNeedMore},

        {"two status digits", "HTTP/1.1 20 OK\r\n\r\n", false, kBad, "OK\r\n\r\n"},
        {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", false, kBad, "ttp/1.1 200 OK\r\n\r\n"},
        {"length cut short", ok + "Content-Length: 10\r\n\r\nabc", true, kBad},
        {"chunks cut short", chunked + "4\r\nwi", true, kBad},
        {"head cut short", ok + "Content-Le", true, kBad},
        {"trailer after the last chunk", chunked + "0\r\nX: y\r\n\r\n", false, kBad, ": y\r\n\r\n"},
        {"bytes between chunk data and its end", chunked + "3\r\nabcXYZ\r\n0\r\n\r\n", false, kBad,
         "YZ\r\n0\r\n\r\n"},
        {"two different lengths", ok + "Content-Length: 2\r\nContent-Length: 12\r\n\r\nok", false,
         kBad, "ok"},
        // 2^64 + 1: a reader that wraps would take a one-byte body here.
        {"length that wraps to a small number",
         ok + "Content-Length: 18446744073709551617\r\n\r\nx", false, kBad, "x"},
    };
}

TEST(HttpParser, ResponsesFedInEveryPossibleSplit) {
    for (const ResponseCase& c : response_cases()) {
        SCOPED_TRACE(c.name);
        for_every_split(
            c.input, c.tail, c.close ? kNeedMore : c.result,
            [&c](const std::vector<std::size_t>& cuts) {
                HttpResponse response;
                std::string body;
                // Appends every streamed piece in order. A declared length of 5000000000 is
                // therefore not refused: it just needs more bytes.
                HttpParser parser(response, [&body](const char* data, std::size_t size) {
                    body.append(data, size);
                });
                const Fed fed = feed_pieces(
                    c.input, cuts,
                    [&](const char* data, std::size_t size) { return parser.parse(data, size); },
                    [&] { return parser.connection_ended(); }, c.close);
                EXPECT_EQ(fed.result, c.result);
                if (c.result == kComplete && fed.result == kComplete) {
                    EXPECT_EQ(response.status_code(), c.status);
                    EXPECT_EQ(response.reason(), c.reason);
                    EXPECT_EQ(headers_of(response), c.headers);
                    // Every complete case uses version 1, whether 1.0 or 1.1, so only the major
                    // number is checked.
                    EXPECT_EQ(response.version_major(), 1);
                    // The pieces joined must equal the whole body, however the input was cut.
                    EXPECT_EQ(body, c.body);
                }
                return fed;
            });
    }
}

}  // namespace
}  // namespace qv::web
