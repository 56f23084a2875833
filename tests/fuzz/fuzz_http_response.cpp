// Parses arbitrary bytes as a response, once whole and once cut in two where
// the first byte says, then tells the parser the connection ended: both ways
// must end alike, with the same head and the same body.
#include "http_fuzzing.hpp"
#include "web/http/http_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

struct Outcome {
    qv::web::ParseResult result = qv::web::kNeedMore;
    std::string body;
};

Outcome parse(qv::web::HttpResponse& response, const qv::fuzzing::CutInput& input,
              std::size_t cut) {
    Outcome outcome;
    qv::web::HttpParser parser(response, [&outcome](const char* bytes, std::size_t count) {
        outcome.body.append(bytes, count);
    });
    outcome.result = qv::fuzzing::feed_in_two(parser, input, cut);
    if (outcome.result == qv::web::kNeedMore) {
        outcome.result = parser.connection_ended();
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::optional<qv::fuzzing::CutInput> input = qv::fuzzing::cut_input(bytes, size);
    if (!input) {
        return 0;
    }
    qv::web::HttpResponse whole;
    qv::web::HttpResponse split;
    const Outcome a = parse(whole, *input, input->size);
    const Outcome b = parse(split, *input, input->cut);
    if (a.result != b.result || a.result == qv::web::kNeedMore) {
        std::abort();
    }
    if (a.result == qv::web::kComplete &&
        (a.body != b.body || whole.status_code() != split.status_code() ||
         whole.reason() != split.reason() || whole.headers().size() != split.headers().size() ||
         a.body.size() > input->size)) {
        std::abort();
    }
    return 0;
}
