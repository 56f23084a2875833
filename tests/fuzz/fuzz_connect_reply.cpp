// Feeds arbitrary bytes to the HTTP CONNECT handshake as the proxy's answer:
// the tunnel may open only on a head whose status is 2xx, any failure is one
// of the family's exceptions, and every line logged stays one line.
#include "proxy_fuzzing.hpp"
#include "web/proxy/proxy_http.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    qv::fuzzing::log_to_one_line_check();
    qv::fuzzing::AnsweredSocket proxy(bytes, size);
    qv::web::ProxyChannel channel(proxy.socket(), qv::fuzzing::soon(),
                                  qv::fuzzing::loopback_resolver());
    bool opened = false;
    try {
        qv::web::HttpProxy().connect(channel, qv::web::ProxySetting(),
                                     qv::web::Uri("https://target.test:443/"));
        opened = true;
    } catch (const qv::Exception&) {
        return 0;
    }
    const std::string_view answer(reinterpret_cast<const char*>(bytes), size);
    const std::size_t end = answer.find("\r\n\r\n");
    if (opened && (end == std::string_view::npos || end <= 11 || answer[9] != '2')) {
        std::abort();
    }
    return 0;
}
