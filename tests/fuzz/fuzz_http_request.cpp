// Parses arbitrary bytes as a request, once whole and once cut in two where the
// first byte says: both ways must end alike and fill the request alike.
#include "http_fuzzing.hpp"
#include "web/errors.hpp"
#include "web/http/http_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

struct Outcome {
    qv::web::ParseResult result = qv::web::kNeedMore;
    bool syntax_error = false;
};

Outcome parse(qv::web::HttpRequest& request, const qv::fuzzing::CutInput& input, std::size_t cut) {
    qv::web::HttpParser parser(request);
    Outcome outcome;
    try {
        outcome.result = qv::fuzzing::feed_in_two(parser, input, cut);
    } catch (const qv::web::SyntaxError&) {
        outcome.syntax_error = true;
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::optional<qv::fuzzing::CutInput> input = qv::fuzzing::cut_input(bytes, size);
    if (!input) {
        return 0;
    }
    qv::web::HttpRequest whole;
    qv::web::HttpRequest split;
    const Outcome a = parse(whole, *input, input->size);
    const Outcome b = parse(split, *input, input->cut);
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
