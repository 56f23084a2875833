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

}  // namespace qv
