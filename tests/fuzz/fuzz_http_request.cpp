// Parses arbitrary bytes as a request, once whole and once cut in two where the
// first byte says: both ways must end alike and fill the request alike.
#include "web/errors.hpp"
#include "web/http/http_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

struct Outcome {
    qv::web::ParseResult result = qv::web::kNeedMore;
    bool syntax_error = false;
};

Outcome parse(qv::web::HttpRequest& request, const char* data, std::size_t size, std::size_t cut) {
    qv::web::HttpParser parser(request);
    Outcome outcome;
    try {
        outcome.result = parser.parse(data, cut);
        if (outcome.result == qv::web::kNeedMore) {
            outcome.result = parser.parse(data + cut, size - cut);
        }
    } catch (const qv::web::SyntaxError&) {
        outcome.syntax_error = true;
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

    qv::web::HttpRequest whole;
    qv::web::HttpRequest split;
    const Outcome a = parse(whole, data, length, length);
    const Outcome b = parse(split, data, length, cut);
    if (a.result != b.result || a.syntax_error != b.syntax_error) {
        std::abort();
    }
    if (a.result == qv::web::kComplete &&
        (whole.method() != split.method() || whole.uri() != split.uri() ||
         whole.content() != split.content() || whole.headers().size() != split.headers().size() ||
         whole.content().size() > qv::web::kMaxRequestBodyLength)) {
        std::abort();
    }
    return 0;
}
