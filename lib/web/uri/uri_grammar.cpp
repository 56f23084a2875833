#include "web/uri/uri_grammar.hpp"

#include <algorithm>
#include <cstddef>

namespace qv::web {
namespace {

constexpr std::size_t kStop = std::string_view::npos;

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != kStop;
}
bool is_ipv6_char(char c) {
    return is_hex(c) || c == ':' || c == '.';
}

// One character of a component at `at`: an unreserved or sub-delimiter byte, one
// of `extra`, or a percent-encoded byte. The position after it, or kStop.
std::size_t next_unit(std::string_view text, std::size_t at, std::string_view extra) {
    const char c = text[at];
    if (c == '%') {
        return at + 2 < text.size() && is_hex(text[at + 1]) && is_hex(text[at + 2]) ? at + 3
                                                                                    : kStop;
    }
    if (is_unreserved(c) || is_sub_delim(c) || extra.find(c) != kStop) {
        return at + 1;
    }
    return kStop;
}

// Skips units (and `also` bytes) from `at` up to `end`; the position of the first
// byte that is neither, or `end`.
std::size_t skip_units(std::string_view text, std::size_t at, std::size_t end,
                       std::string_view extra, std::string_view also = {}) {
    while (at < end) {
        if (also.find(text[at]) != kStop) {
            ++at;
            continue;
        }
        const std::size_t next = next_unit(text, at, extra);
        if (next == kStop) {
            return at;
        }
        at = next;
    }
    return at;
}

// Skips a host (registered-name units and bracketed literals) from `at`; the
// position of the first byte that belongs to neither.
std::size_t skip_host(std::string_view text, std::size_t at, std::size_t end) {
    while (at < end) {
        if (text[at] == '[') {
            std::size_t close = at + 1;
            while (close < end && is_ipv6_char(text[close])) {
                ++close;
            }
            if (close == at + 1 || close == end || text[close] != ']') {
                return at;
            }
            at = close + 1;
            continue;
        }
        const std::size_t next = next_unit(text, at, {});
        if (next == kStop) {
            return at;
        }
        at = next;
    }
    return at;
}

// "[userinfo@]host[:port]" filling [at, end) exactly.
bool is_authority(std::string_view text, std::size_t at, std::size_t end) {
    const std::size_t at_sign = text.substr(0, end).find('@', at);
    if (at_sign != kStop) {
        if (skip_units(text, at, at_sign, ":") != at_sign) {
            return false;
        }
        at = at_sign + 1;
    }
    at = skip_host(text, at, end);
    if (at < end && text[at] == ':') {
        ++at;
        while (at < end && is_digit(text[at])) {
            ++at;
        }
    }
    return at == end;
}

// The length of a scheme followed by ":" at the start of the text, or 0.
std::size_t scheme_length(std::string_view text) {
    if (text.empty() || !is_alpha(text[0])) {
        return 0;
    }
    std::size_t at = 1;
    while (at < text.size() && (is_alpha(text[at]) || is_digit(text[at]) || text[at] == '+' ||
                                text[at] == '-' || text[at] == '.')) {
        ++at;
    }
    return at < text.size() && text[at] == ':' ? at : 0;
}

}  // namespace

bool is_uri_reference(std::string_view text) {
    const std::size_t size = text.size();
    const std::size_t scheme = scheme_length(text);
    std::size_t at = scheme == 0 ? 0 : scheme + 1;

    if (text.substr(at, 2) == "//") {
        at += 2;
        const std::size_t authority_end = std::min(text.find_first_of("/?#", at), size);
        if (!is_authority(text, at, authority_end)) {
            return false;
        }
        at = authority_end;
    } else if (scheme == 0) {
        // A relative reference: its first segment must not look like a scheme.
        at = skip_units(text, at, size, "@");
        if (at < size && text[at] == ':') {
            return false;
        }
    }
    at = skip_units(text, at, size, ":@", "/");
    if (at < size && text[at] == '?') {
        at = skip_units(text, at + 1, size, ":@", "/?");
    }
    if (at < size && text[at] == '#') {
        at = skip_units(text, at + 1, size, ":@", "/?");
    }
    return at == size;
}

bool is_host_text(std::string_view text) {
    return skip_host(text, 0, text.size()) == text.size();
}

bool is_ipv6_text(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!is_ipv6_char(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace qv::web
