/*
 * Implements Uri on top of split_uri. The constructor validates the text once, and each getter or
 * setter splits text_ again and works on the ranges it returns. Setters for host and port first
 * make sure an authority exists and then split again, because an insertion shifts every later
 * offset. The free helpers build proxy addresses and edit paths and queries through these members.
 */
#include "web/uri/uri.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "web/errors.hpp"
#include "web/uri/uri_components.hpp"
#include "web/uri/uri_grammar.hpp"

#include <algorithm>
#include <stdexcept>

namespace qv::web {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, independent of locale, so "HTTPS" matches "https".
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool is_all_digits(std::string_view text) {
    // An empty text counts as all digits, so callers that need a value check for emptiness first.
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Whether digits name a TCP port. Larger numbers would be cut to 16 bits further
// down (the resolver takes "99999" for 34463), reaching a port nobody named.
bool is_port_number(std::string_view digits) {
    // Leading zeros are dropped before the length test, so "0080" is judged as "80". An all-zero
    // or empty text gives npos, which min turns into the size, leaving an empty part that is
    // accepted. With exactly five digits, string order equals numeric order, so "65536" is
    // refused.
    const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
    const std::string_view significant = digits.substr(first);
    return significant.size() < 5 || (significant.size() == 5 && significant <= "65535");
}

// `text` with [range) replaced by `replacement`.
void replace_range(std::string& text, const UriRange& range, std::string_view replacement) {
    text.replace(range.begin, range.size(), replacement);
}

}  // namespace

Uri::Uri(const std::string& text) : text_(text) {
    // The length is checked before the grammar, so an overlong text is never parsed.
    if (text.size() > kMaxUriLength) {
        QV_THROW(SyntaxError, FormatString("A URI reference of %s bytes is longer than allowed.",
                                           std::to_string(text.size())));
    }
    // An absent port is an empty range, which is_port_number accepts, so only a written port is
    // range-checked.
    if (!is_uri_reference(text) || !is_port_number(split_uri(text).port.in(text))) {
        QV_THROW(SyntaxError, text + " is not a well formed URI reference.");
    }
}

std::string Uri::scheme() const {
    return std::string(split_uri(text_).scheme.in(text_));
}

std::string Uri::host() const {
    return percent_decode(split_uri(text_).host.in(text_));
}

std::string Uri::port() const {
    return std::string(split_uri(text_).port.in(text_));
}

std::string Uri::port_or_default() const {
    std::string value = port();
    if (!value.empty()) {
        return value;
    }
    // Only an https scheme, in any case, gives "443". Any other scheme, or none, gives "80".
    return equals_ignoring_ascii_case(scheme(), "https") ? "443" : "80";
}

std::string Uri::path() const {
    return percent_decode(split_uri(text_).path.in(text_));
}

std::string Uri::query() const {
    return percent_decode(split_uri(text_).query.in(text_));
}

QueryParameters Uri::query_parameters() const {
    return QueryParameters(split_uri(text_).query.in(text_));
}

UriPath Uri::uri_path() const {
    return UriPath(path());
}

void Uri::ensure_authority() {
    const UriComponents parts = split_uri(text_);
    if (parts.authority.present) {
        return;
    }
    // An authority placed before a rootless path such as "a/b" would turn "a" into the host, so
    // that case is refused.
    if (parts.path.size() > 0 && text_[parts.path.begin] != '/') {
        throw std::invalid_argument("If path is rootless, authority can't be inserted.");
    }
    text_.insert(parts.path.begin, "//");
}

void Uri::set_host(const std::string& host) {
    if (host.empty()) {
        const UriComponents parts = split_uri(text_);
        if (parts.host.present) {
            // Only the host text goes, so any "//" and port stay.
            replace_range(text_, parts.host, "");
        }
        return;
    }
    if (!is_host_text(host)) {
        if (!is_ipv6_text(host)) {
            throw std::invalid_argument(host + " is not a well formed host.");
        }
        // The brackets go in first; the literal then lands between them.
        set_host("[" + host + "]");
    }
    // Split again, since ensure_authority and the bracketed pass above both move the host's
    // offsets.
    if (!split_uri(text_).authority.present) {
        ensure_authority();
    }
    replace_range(text_, split_uri(text_).host, host);
}

void Uri::set_port(const std::string& port) {
    if (port.empty()) {
        const UriComponents parts = split_uri(text_);
        if (parts.port.present) {
            // The ":" just before the port goes with it: "//h:80/x" becomes "//h/x".
            text_.erase(parts.port.begin - 1, parts.port.size() + 1);
        }
        return;
    }
    // The digit check is needed because is_port_number only measures length: "abc" would pass it.
    if (!is_all_digits(port) || !is_port_number(port)) {
        throw std::invalid_argument(port + " is not a well formed port.");
    }
    if (!split_uri(text_).authority.present) {
        ensure_authority();
    }
    const UriComponents parts = split_uri(text_);
    if (parts.port.present) {
        replace_range(text_, parts.port, port);
    } else {
        // Without a port the authority ends right after the host: "//h/x" with "8080" gives
        // "//h:8080/x".
        text_.insert(parts.authority.end, ":" + port);
    }
}

void Uri::set_path(const std::string& path) {
    const UriComponents parts = split_uri(text_);
    if (parts.authority.present && !path.empty() && path.front() != '/') {
        throw std::invalid_argument("If authority is present, path must be absolute or empty.");
    }
    replace_range(text_, parts.path, percent_encode_path(path, !parts.scheme.present));
    // Without an authority a path starting "//" would read as one.
    if (!parts.authority.present && path.size() >= 2 && path.compare(0, 2, "//") == 0) {
        // The path "//a" is stored as "/./a", which names the same path.
        text_.insert(parts.path.begin + 1, ".");
    }
}

void Uri::set_query(const std::string& query) {
    const UriComponents parts = split_uri(text_);
    if (query.empty()) {
        if (parts.query.present) {
            // The "?" before the query is erased with it.
            text_.erase(parts.query.begin - 1, parts.query.size() + 1);
        }
        return;
    }
    if (parts.query.present) {
        replace_range(text_, parts.query, query);
    } else {
        // The query goes at the path's end, so it stays before any fragment.
        text_.insert(parts.path.end, "?" + query);
    }
}

Uri make_address_uri(const std::string& text) {
    if (text.empty()) {
        // An empty text gives an empty Uri without validation.
        return Uri();
    }
    const UriComponents parts = split_uri(text);
    if (parts.scheme.present) {
        const std::size_t after_colon = parts.scheme.end + 1;
        // "proxy:8080" is a host and a port, not a scheme and a path.
        const bool port_follows =
            after_colon < text.size() && text[after_colon] >= '0' && text[after_colon] <= '9';
        return Uri(port_follows ? "//" + text : text);
    }
    return Uri(text.compare(0, 2, "//") == 0 ? text : "//" + text);
}

Uri append_path(const Uri& base, const std::string& relative) {
    Uri joined = base;
    // The path is joined decoded and re-encoded by set_path, so escapes already in base are not
    // encoded twice.
    joined.set_path(join_paths(base.uri_path(), UriPath(relative)));
    return joined;
}

std::string get_filename(const Uri& uri) {
    return uri.uri_path().filename();
}

std::string get_query_parameter(const Uri& uri, std::string_view name) {
    return uri.query_parameters().get(name);
}

bool has_query_parameter(const Uri& uri, std::string_view name) {
    return uri.query_parameters().find(name) != nullptr;
}

void set_query_parameter(Uri& uri, const std::string& name, const std::string& value) {
    QueryParameters parameters = uri.query_parameters();
    // The query is rebuilt from the parsed pairs and replaces the old one whole.
    parameters.add(name, value);
    uri.set_query(parameters.to_string());
}

void remove_trailing_slash(std::string& text) {
    // The size test keeps "/" on its own, so a root path is never emptied.
    if (text.size() >= 2 && text.back() == '/') {
        text.pop_back();
    }
}

}  // namespace qv::web
