#pragma once
// Stateless text helpers shared across the system. Every function takes bytes in
// a std::string (UTF-8 text or arbitrary data alike) and returns a new value.

#include <string>
#include <vector>

namespace qv {

// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(const std::string& data);
std::string base64_encode(const char* data, int length);

// Never fails: trailing "=" are ignored, an "=" elsewhere counts as zero bits,
// and decoding stops at the first character outside the alphabet, keeping the
// bytes completed before it. Bits that do not fill a byte are dropped.
std::string base64_decode(const std::string& text);

// Two lower-case digits per byte, no separators.
std::string hex_encode(const unsigned char* data, int length);

// The predicate `split_string` splits at.
struct IsEqualTo {
    char separator;
    bool operator()(char c) const { return c == separator; }
};

// The pieces between separators, empty ones included: n separators give n + 1
// pieces, so the empty text gives one empty piece.
std::vector<std::string> split_string(const std::string& text, char separator);

// Consecutive pieces of `length` bytes, the last one shorter; nothing for an
// empty text or a zero length.
std::vector<std::string> split_into_chunks(const std::string& text, unsigned length);

// A new random (version 4) UUID in canonical form: 36 lower-case characters.
std::string new_uuid_string();

// `length` bytes of `data`, each XORed with the byte at `key`; its own inverse.
std::string xor_unscramble(const char* data, int length, const char* key);

}  // namespace qv
