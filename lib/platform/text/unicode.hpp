#pragma once
// Conversions between the platform's text encodings and the UTF-8 the rest of
// the system works in. Invalid input loses only the broken part: an unpaired
// surrogate, or the longest ill-formed run of UTF-8 bytes that starts where a
// character was expected. Everything after it is decoded as usual.

#include <string>
#include <string_view>

namespace qv::platform {

std::string utf16_to_utf8(std::u16string_view text);

std::u16string utf8_to_utf16(std::string_view text);

// The text with every ill-formed UTF-8 part dropped, for bytes that arrive from
// the platform claiming to be UTF-8 (arguments, file contents).
std::string sanitize_utf8(std::string_view text);

}  // namespace qv::platform
