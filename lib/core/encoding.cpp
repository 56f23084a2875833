/*
 * Base64, hex, splitting, UUID and XOR helpers over byte strings; Base64 decoding looks each
 * character up in a 256-entry table computed at compile time from the alphabet.
 */
#include "core/encoding.hpp"

#include <boost/algorithm/string/split.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <array>
#include <cstdint>

namespace qv {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kNotInAlphabet = -1;

// The index is the character read as unsigned char, so bytes above 127 also land in the table and
// keep kNotInAlphabet.
constexpr std::array<int, 256> base64_values() {
    std::array<int, 256> values{};
    values.fill(kNotInAlphabet);
    for (int i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    }
    // Inside the text "=" stands for zero bits; trailing ones are removed first.
    values['='] = 0;
    return values;
}

constexpr std::array<int, 256> kBase64Values = base64_values();

}  // namespace

std::string base64_encode(const std::string& data) {
    return base64_encode(data.data(), static_cast<int>(data.size()));
}

std::string base64_encode(const char* data, int length) {
    std::string text;
    if (length <= 0) {
        return text;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const auto size = static_cast<std::size_t>(length);
    // Four characters per started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
    text.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        const std::size_t available = std::min<std::size_t>(3, size - i);
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (available > 1) {
            group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        }
        if (available > 2) {
            group |= bytes[i + 2];
        }
        for (std::size_t c = 0; c < 4; ++c) {
            // A group of `available` bytes yields available + 1 characters, padded with "=" to
            // four: "M" (0x4D) gives group 0x4D0000, six-bit values 19 and 16, so "TQ==".
            text += c <= available ? kBase64Alphabet[(group >> (18 - 6 * c)) & 0x3F] : '=';
        }
    }
    return text;
}

std::string base64_decode(const std::string& text) {
    // Only trailing "=" are cut; an empty text or one of only "=" finds npos and gives no bytes.
    const std::size_t end = text.find_last_not_of('=');
    std::string bytes;
    if (end == std::string::npos) {
        return bytes;
    }
    bytes.reserve((end + 1) * 3 / 4);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i <= end; ++i) {
        const int value = kBase64Values[static_cast<unsigned char>(text[i])];
        if (value == kNotInAlphabet) {
            break;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bit_count += 6;
        // A byte is emitted as soon as eight bits are pending, leaving at most four; for "TQ" the
        // values 19 and 16 make 1232 over 12 bits, giving (1232 >> 4) & 0xFF = 0x4D and dropping
        // four bits. Older bits shifted out of the 32-bit word are never read again.
        if (bit_count >= 8) {
            bit_count -= 8;
            bytes += static_cast<char>((bits >> bit_count) & 0xFF);
        }
    }
    return bytes;
}

std::string hex_encode(const unsigned char* data, int length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    if (length <= 0) {
        return text;
    }
    text.reserve(static_cast<std::size_t>(length) * 2);
    for (int i = 0; i < length; ++i) {
        // The byte is unsigned, so >> 4 yields 0 to 15 and indexes the digits directly.
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0F];
    }
    return text;
}

std::vector<std::string> split_string(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    // boost's split keeps empty pieces unless told to compress them.
    boost::algorithm::split(pieces, text, IsEqualTo{separator});
    return pieces;
}

std::vector<std::string> split_into_chunks(const std::string& text, unsigned length) {
    std::vector<std::string> chunks;
    if (length == 0) {
        return chunks;
    }
    // substr clamps the last piece to what remains: "abcde" with length 2 gives "ab", "cd", "e".
    for (std::size_t offset = 0; offset < text.size(); offset += length) {
        chunks.push_back(text.substr(offset, length));
    }
    return chunks;
}

std::string new_uuid_string() {
    // The generator seeds itself from the operating system's random source.
    boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::string xor_unscramble(const char* data, int length, const char* key) {
    std::string text;
    if (length <= 0) {
        return text;
    }
    text.assign(data, static_cast<std::size_t>(length));
    for (char& c : text) {
        c = static_cast<char>(c ^ *key);
    }
    return text;
}

}  // namespace qv
