/*
 * Percent-encodes and decodes URI text one byte at a time. The class predicates decide which bytes
 * percent_encode copies unchanged. The path encoder uses is_uri_char, always keeps "/", and tracks
 * whether it is still in the first segment. Decoding turns each "%" and two hex digits back into
 * one byte.
 */
#include "web/uri/uri_encoding.hpp"

#include "platform/text/ascii.hpp"

namespace qv::web {
namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void append_encoded(std::string& out, char c) {
    // Each nibble indexes the upper-case digits, and the unsigned cast keeps high bytes positive:
    // 0xE9 becomes "%E9".
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
}

}  // namespace

bool is_uri_char(char c) {
    // "&" and "=" are in this set, so the query name and value classes must remove them again; "/"
    // and "?" are not, so is_query_char adds them.
    return is_ascii_alnum(c) ||
           std::string_view("!$&'()*+,-.:;=@_~").find(c) != std::string_view::npos;
}
bool is_query_char(char c) {
    return is_uri_char(c) || c == '/' || c == '?';
}
bool is_query_name_char(char c) {
    return is_query_char(c) && c != '&' && c != '=';
}
bool is_query_value_char(char c) {
    return is_query_char(c) && c != '&';
}

std::string percent_encode(std::string_view text, bool (*keep)(char)) {
    std::string out;
    // The reservation is only a lower bound, because each encoded byte takes three.
    out.reserve(text.size());
    for (const char c : text) {
        if (keep(c)) {
            out.push_back(c);
        } else {
            append_encoded(out, c);
        }
    }
    return out;
}

std::string percent_encode_path(std::string_view path, bool encode_colon) {
    std::string out;
    out.reserve(path.size());
    bool first_segment = true;
    for (const char c : path) {
        // The first "/" ends the first segment. With encode_colon set, "a:b/c:d" becomes
        // "a%3Ab/c:d", while "/a:b" keeps its colon.
        if (c == '/') {
            first_segment = false;
            out.push_back(c);
        } else if (c == ':' && first_segment && encode_colon) {
            append_encoded(out, c);
        } else if (is_uri_char(c)) {
            out.push_back(c);
        } else {
            append_encoded(out, c);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Fewer than two bytes follow the "%": for "ab%4", i is 2 and the size is 4, so "%4" is
        // copied unchanged.
        if (i + 2 >= text.size()) {
            // A "%" without two more bytes (a cut form body) stays as written.
            out.append(text.substr(i));
            break;
        }
        // A negative result is treated below as "not a hex digit".
        const int high = platform::ascii_hex_digit_value(text[i + 1]);
        const int low = platform::ascii_hex_digit_value(text[i + 2]);
        // Not an escape at all: the three bytes stand for one unknown byte.
        out.push_back(high < 0 || low < 0 ? '?' : static_cast<char>(high * 16 + low));
        // Both digit positions are skipped whether or not they formed an escape.
        i += 2;
    }
    return out;
}

}  // namespace qv::web
