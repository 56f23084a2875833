#include "core/host_name.hpp"

#include <libpsl.h>

#include <algorithm>
#include <cctype>

namespace qv {
namespace {

// The list the system keeps up to date when it has one, else the copy built into
// the library. Loaded once, read-only afterwards, so any thread may use it.
const psl_ctx_t* public_suffix_list() {
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return list;
}

bool is_public_suffix(std::string_view domain) {
    std::string lower(domain);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const psl_ctx_t* list = public_suffix_list();
    // Without any list, no label is dropped: keeping a host whole never merges
    // two services.
    return list == nullptr || psl_is_public_suffix2(list, lower.c_str(), PSL_TYPE_ANY) != 0;
}

// The host of `url` ("scheme://host[:port]", then, unless `origin_only`, a
// path, query or fragment), lower-case and without a final dot; nullopt when
// the text is not that shape. Bytes beyond ASCII pass as they are: browsers
// send international names in their ASCII form.
std::optional<std::string> host_of_url(std::string_view url, bool origin_only) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0 ||
        !std::isalpha(static_cast<unsigned char>(url.front()))) {
        return std::nullopt;
    }
    for (const char c : url.substr(0, scheme_end)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    std::string_view authority = url.substr(scheme_end + 3);
    const std::size_t authority_end = authority.find_first_of("/?#");
    if (authority_end != std::string_view::npos) {
        if (origin_only) {
            return std::nullopt;
        }
        authority = authority.substr(0, authority_end);
    }
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
        for (const char c : host.substr(1, host.size() - 2)) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
                return std::nullopt;
            }
        }
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
        if (!host.empty() && host.back() == '.') {
            host.remove_suffix(1);
        }
        if (host.empty() || host.front() == '.' || host.find("..") != std::string_view::npos) {
            return std::nullopt;
        }
        for (const char c : host) {
            const auto byte = static_cast<unsigned char>(c);
            if (!std::isalnum(byte) && c != '-' && c != '.' && c != '_' && byte < 0x80) {
                return std::nullopt;
            }
        }
    }
    if (!port.empty() && (port.front() != ':' || port.size() == 1 ||
                          !std::all_of(port.begin() + 1, port.end(),
                                       [](unsigned char c) { return std::isdigit(c) != 0; }))) {
        return std::nullopt;
    }
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string site_of_host(const std::string& host) {
    if (host.front() == '[' || is_ipv4_literal(host) || host == "localhost") {
        return host;
    }
    const psl_ctx_t* list = public_suffix_list();
    const char* domain = list == nullptr ? nullptr : psl_registrable_domain(list, host.c_str());
    // None: the host is a public suffix itself, or one label.
    return domain != nullptr ? std::string(domain) : host;
}

}  // namespace

bool is_ipv4_literal(std::string_view text) {
    int dots = 0;
    std::size_t digits = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && digits > 0 && dots < 3) {
            ++dots;
            digits = 0;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

std::string server_domain(std::string host) {
    strip_first_label(host);
    return host;
}

void strip_first_label(std::string& host) {
    if (is_ipv4_literal(host)) {
        return;
    }
    const std::size_t first_dot = host.find('.');
    if (first_dot == std::string::npos) {
        return;
    }
    const std::string_view rest = std::string_view(host).substr(first_dot + 1);
    if (rest.empty() || rest.front() == '.' || is_public_suffix(rest)) {
        return;
    }
    host.erase(0, first_dot + 1);
}

std::string site_of_caller(std::optional<std::string_view> origin,
                           std::optional<std::string_view> referer) {
    if (origin) {
        if (*origin == "null") {
            return "null";
        }
        const auto host = host_of_url(*origin, true);
        return host ? site_of_host(*host) : std::string();
    }
    if (referer) {
        const auto host = host_of_url(*referer, false);
        return host ? site_of_host(*host) : std::string();
    }
    return {};
}

}  // namespace qv
