#include "core/host_name.hpp"

namespace qv {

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
    const std::size_t next_dot = rest.find('.');
    if (next_dot == std::string_view::npos || next_dot == 0 || next_dot + 1 >= rest.size()) {
        return;
    }
    host.erase(0, first_dot + 1);
}

}  // namespace qv
