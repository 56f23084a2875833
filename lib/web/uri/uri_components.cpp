/*
 * Splits URI text into component ranges in one left-to-right pass. It reads an optional scheme,
 * then an authority after "//" broken into user info, host and port, then path, query and
 * fragment. Each step moves the shared position `at` forward, so a component starts where the one
 * before it ended, and the steps must run in this order. Every search goes through find_before, so
 * a delimiter past the current component's limit is never taken.
 */
#include "web/uri/uri_components.hpp"

#include <algorithm>

namespace qv::web {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// Marks the component present even when begin equals end, so "x:?" yields a present, empty query.
UriRange range(std::size_t begin, std::size_t end) {
    return UriRange{true, begin, end};
}

// The first of `bytes` at or after `from` and before `end`, or `end`.
std::size_t find_before(std::string_view text, std::string_view bytes, std::size_t from,
                        std::size_t end) {
    // Cutting the text at `end` keeps matches beyond the limit out, and min turns npos into `end`;
    // for "a/b?c" with bytes "/?" from 0 before 3 the result is 1.
    return std::min(text.substr(0, end).find_first_of(bytes, from), end);
}

}  // namespace

UriComponents split_uri(std::string_view text) {
    const std::size_t size = text.size();
    UriComponents parts;
    std::size_t at = 0;

    // A scheme colon must come before any "/", "?" or "#" and not at index 0: "a/b:c" stops at "/"
    // and ":x" stops at 0, so neither has a scheme.
    const std::size_t colon = text.find_first_of(":/?#");
    if (colon != kNone && colon > 0 && text[colon] == ':') {
        parts.scheme = range(0, colon);
        at = colon + 1;
    }

    if (text.substr(at, 2) == "//") {
        const std::size_t start = at + 2;
        // The user information ends at the first "@" of the authority; it never
        // runs into the path, the query or the fragment.
        const std::size_t authority_limit = find_before(text, "/?#", start, size);
        std::size_t host_start = start;
        const std::size_t at_sign = find_before(text, "@", start, authority_limit);
        if (at_sign < authority_limit) {
            parts.user_info = range(start, at_sign);
            host_start = at_sign + 1;
        }

        std::size_t host_end = kNone;
        // A bracketed host runs to the last "]" inside the authority; without one after "[", the
        // plain search below takes the "[" into the host.
        if (host_start < authority_limit && text[host_start] == '[') {
            const std::size_t close = text.substr(0, authority_limit).rfind(']');
            if (close != kNone && close > host_start) {
                parts.host = range(host_start + 1, close);
                host_end = close + 1;
            }
        }
        if (host_end == kNone) {
            // An unbracketed host ends at the authority's first ":": for "h:80/p" the host is "h".
            host_end = find_before(text, ":", host_start, authority_limit);
            parts.host = range(host_start, host_end);
        }

        at = host_end;
        // The port runs to the first non-digit, not to the authority limit: "h:80x/p" gives port
        // "80" and path "x/p", and "h:/p" gives a present, empty port.
        if (at < size && text[at] == ':') {
            std::size_t digits_end = at + 1;
            while (digits_end < size && text[digits_end] >= '0' && text[digits_end] <= '9') {
                ++digits_end;
            }
            parts.port = range(at + 1, digits_end);
            at = digits_end;
        }
        parts.authority = range(start, at);
    }

    // The path is always set, even when empty, and starts wherever the authority or scheme ended.
    const std::size_t path_end = find_before(text, "?#", at, size);
    parts.path = range(at, path_end);
    at = path_end;
    if (at < size && text[at] == '?') {
        const std::size_t query_end = find_before(text, "#", at + 1, size);
        parts.query = range(at + 1, query_end);
        at = query_end;
    }
    if (at < size && text[at] == '#') {
        // The fragment takes everything after "#", including any later "?" or "#".
        parts.fragment = range(at + 1, size);
    }
    return parts;
}

}  // namespace qv::web
