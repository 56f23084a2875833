// Feeds arbitrary bytes to the SOCKS4 handshake as the proxy's reply: the
// tunnel may open only on a reply that grants it, any failure is one of the
// family's exceptions, and every line logged stays one line.
#include "proxy_fuzzing.hpp"
#include "web/proxy/proxy_socks4.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    qv::fuzzing::log_to_one_line_check();
    qv::fuzzing::AnsweredSocket proxy(bytes, size);
    qv::web::ProxyChannel channel(proxy.socket(), qv::fuzzing::soon(),
                                  qv::fuzzing::loopback_resolver());
    try {
        qv::web::Socks4Proxy().connect(channel, qv::web::ProxySetting(),
                                       qv::web::Uri("http://127.0.0.1:8080/"));
    } catch (const qv::Exception&) {
        return 0;
    }
    if (size < 8 || bytes[0] != 0x00 || bytes[1] != 0x5A) {
        std::abort();
    }
    return 0;
}
