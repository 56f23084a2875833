// Parses arbitrary bytes as a response, once whole and once cut in two where
// the first byte says, then tells the parser the connection ended: both ways
// must end alike, with the same head and the same body.
#include "web/http/http_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct Outcome {
    qv::web::ParseResult result = qv::web::kNeedMore;
    std::string body;
};

Outcome parse(qv::web::HttpResponse& response, const char* data, std::size_t size,
              std::size_t cut) {
    Outcome outcome;
    qv::web::HttpParser parser(response, [&outcome](const char* bytes, std::size_t count) {
        outcome.body.append(bytes, count);
    });
    outcome.result = parser.parse(data, cut);
    if (outcome.result == qv::web::kNeedMore) {
        outcome.result = parser.parse(data + cut, size - cut);
    }
    if (outcome.result == qv::web::kNeedMore) {
        outcome.result = parser.connection_ended();
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto* data = reinterpret_cast<const char*>(bytes + 1);
    const std::size_t length = size - 1;
    const std::size_t cut = length == 0 ? 0 : bytes[0] % (length + 1);

    qv::web::HttpResponse whole;
    qv::web::HttpResponse split;
    const Outcome a = parse(whole, data, length, length);
    const Outcome b = parse(split, data, length, cut);
    if (a.result != b.result || a.result == qv::web::kNeedMore) {
        std::abort();
    }
    if (a.result == qv::web::kComplete &&
        (a.body != b.body || whole.status_code() != split.status_code() ||
         whole.reason() != split.reason() || whole.headers().size() != split.headers().size() ||
         a.body.size() > length)) {
        std::abort();
    }
    return 0;
}
