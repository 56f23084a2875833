/*
 * Converts between UTF-16, UTF-8 and code points. Decoding goes through next_utf8, which yields
 * one code point or nothing per step and always moves forward. decode_utf8 runs it over the whole
 * text and hands each code point to an encoder chosen by the caller. utf16_to_utf8 pairs
 * surrogates itself and drops any unit that cannot be paired.
 */
#include "platform/text/unicode.hpp"

#include <cstddef>
#include <optional>

namespace qv::platform {
namespace {

// High surrogates run from D800 to DBFF, low surrogates from DC00 to DFFF, and E000 is one past
// the end.
constexpr char32_t kHighSurrogateFirst = 0xD800;
constexpr char32_t kLowSurrogateFirst = 0xDC00;
constexpr char32_t kSurrogateEnd = 0xE000;

// Uses one to four bytes depending on range. For example, U+20AC gives E2 82 AC. Callers pass only
// non-surrogate values up to U+10FFFF.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// For example, U+1F600 minus 0x10000 is 0xF600, which splits into 0x3D and 0x200 and gives D83D
// DE00.
void append_utf16(std::u16string& out, char32_t code_point) {
    if (code_point < 0x10000) {
        out += static_cast<char16_t>(code_point);
    } else {
        code_point -= 0x10000;
        out += static_cast<char16_t>(kHighSurrogateFirst + (code_point >> 10));
        out += static_cast<char16_t>(kLowSurrogateFirst + (code_point & 0x3FF));
    }
}

// Decodes one character at `position` and moves past it. For an ill-formed
// sequence it moves past the lead byte and the continuation bytes that were
// still acceptable, and yields nothing: the byte that broke the sequence starts
// the next attempt. The ranges are those of well-formed UTF-8, so overlong
// forms, surrogates and values above U+10FFFF never decode.
std::optional<char32_t> next_utf8(std::string_view text, std::size_t& position) {
    const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The precondition is position < text.size(), which the loop in decode_utf8 ensures.
    const unsigned char lead = byte_at(position++);
    if (lead < 0x80) {
        return lead;
    }
    std::size_t continuation_count;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    char32_t code_point;
    // C0 and C1 could only encode values below 0x80 (overlong forms). Continuation bytes 80 to BF
    // and the bytes F5 to FF fall through to nullopt.
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation_count = 1;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation_count = 2;
        code_point = lead & 0x0F;
        // After E0, a second byte of at least A0 rules out overlong three-byte forms. After ED, a
        // second byte of at most 9F rules out D800 to DFFF.
        if (lead == 0xE0) {
            second_low = 0xA0;
        } else if (lead == 0xED) {
            second_high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation_count = 3;
        code_point = lead & 0x07;
        // After F0, a second byte of at least 90 rules out overlong forms. After F4, a second byte
        // of at most 8F keeps the result at or below U+10FFFF.
        if (lead == 0xF0) {
            second_low = 0x90;
        } else if (lead == 0xF4) {
            second_high = 0x8F;
        }
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < continuation_count; ++i) {
        const unsigned char low = i == 0 ? second_low : 0x80;
        const unsigned char high = i == 0 ? second_high : 0xBF;
        // The offending byte is not consumed. For example, in E2 82 41 the first two bytes are
        // dropped and 41 decodes as 'A'.
        if (position >= text.size() || byte_at(position) < low || byte_at(position) > high) {
            return std::nullopt;
        }
        // For E2 82 AC the value goes from 2 to 0x82 to 0x20AC.
        code_point = (code_point << 6) | (byte_at(position++) & 0x3F);
    }
    return code_point;
}

template <class Append, class Out>
void decode_utf8(std::string_view text, Out& out, Append append) {
    std::size_t position = 0;
    while (position < text.size()) {
        if (const std::optional<char32_t> code_point = next_utf8(text, position)) {
            append(out, *code_point);
        }
    }
}

}  // namespace

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = text[i];
        if (unit < kHighSurrogateFirst || unit >= kSurrogateEnd) {
            append_utf8(out, unit);
        } else if (unit < kLowSurrogateFirst && i + 1 < text.size() &&
                   text[i + 1] >= kLowSurrogateFirst && text[i + 1] < kSurrogateEnd) {
            const char32_t low = text[++i];
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
            append_utf8(
                out, 0x10000 + ((unit - kHighSurrogateFirst) << 10) + (low - kLowSurrogateFirst));
        }
        // Any other surrogate stands alone and is dropped; the unit after it is
        // read on its own.
    }
    return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // UTF-16 never needs more units than UTF-8 has bytes (four bytes become two units), so this
    // reserve is enough.
    out.reserve(text.size());
    decode_utf8(text, out, append_utf16);
    return out;
}

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Re-encoding each decoded character gives back the same bytes, so well-formed input comes out
    // unchanged.
    decode_utf8(text, out, append_utf8);
    return out;
}

}  // namespace qv::platform
