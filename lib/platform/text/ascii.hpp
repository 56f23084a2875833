#pragma once
// Case folding of the ASCII letters only, for names that the platform matches
// without regard to case (members, classes, keywords, UUIDs), in narrow or
// UTF-16 text. Other characters compare as they are. And the value of an ASCII
// hexadecimal digit, whatever the locale.

#include <algorithm>
#include <string>
#include <string_view>

namespace qv::platform {

template <class Char>
constexpr Char ascii_lower(Char c) {
    return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

template <class Char>
bool equals_ignoring_ascii_case(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](Char x, Char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return equals_ignoring_ascii_case<char>(a, b);
}

inline bool equals_ignoring_ascii_case(std::u16string_view a, std::u16string_view b) {
    return equals_ignoring_ascii_case<char16_t>(a, b);
}

template <class Char>
std::basic_string<Char> ascii_lower_case(std::basic_string_view<Char> text) {
    std::basic_string<Char> out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower<Char>);
    return out;
}

// 0 to 15 for a hexadecimal digit of either case; -1 for any other character.
template <class Char>
constexpr int ascii_hex_digit_value(Char c) {
    if (c >= Char('0') && c <= Char('9')) {
        return c - Char('0');
    }
    if (c >= Char('a') && c <= Char('f')) {
        return c - Char('a') + 10;
    }
    if (c >= Char('A') && c <= Char('F')) {
        return c - Char('A') + 10;
    }
    return -1;
}

}  // namespace qv::platform
