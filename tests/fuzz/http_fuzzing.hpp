#pragma once
// What the HTTP parser fuzz targets share: an input whose first byte says where
// to cut the rest in two, and feeding a parser those bytes in two pieces, so
// that a target can check that the cut changes nothing.

#include "web/http/http_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qv::fuzzing {

// The bytes after the first, and where in them to cut (0 up to their end).
struct CutInput {
    const char* data = nullptr;
    std::size_t size = 0;
    std::size_t cut = 0;
};

// None for an empty input: it has no first byte.
inline std::optional<CutInput> cut_input(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) {
        return std::nullopt;
    }
    CutInput input;
    input.data = reinterpret_cast<const char*>(bytes + 1);
    input.size = size - 1;
    input.cut = input.size == 0 ? 0 : bytes[0] % (input.size + 1);
    return input;
}

// Feeds the first `cut` bytes of `input`, then, unless they settled the
// message, the rest: what the parser answered last.
inline qv::web::ParseResult feed_in_two(qv::web::HttpParser& parser, const CutInput& input,
                                        std::size_t cut) {
    const qv::web::ParseResult result = parser.parse(input.data, cut);
    if (result != qv::web::kNeedMore) {
        return result;
    }
    return parser.parse(input.data + cut, input.size - cut);
}

}  // namespace qv::fuzzing
