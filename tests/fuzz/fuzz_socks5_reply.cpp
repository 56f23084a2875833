// Feeds arbitrary bytes to the SOCKS5 handshake as everything the proxy says
// (method choice, login answer, connect reply): the tunnel may open only when
// each of them granted it, any failure is one of the family's exceptions, and
// every line logged stays one line.
#include "proxy_fuzzing.hpp"
#include "web/proxy/proxy_socks5.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    qv::fuzzing::log_to_one_line_check();
    qv::fuzzing::AnsweredSocket proxy(bytes, size);
    qv::web::ProxyChannel channel(proxy.socket(), qv::fuzzing::soon(),
                                  qv::fuzzing::loopback_resolver());
    const qv::web::ProxySetting setting(qv::web::ProxySetting::Socks5,
                                        qv::web::Uri("//127.0.0.1:1080"), "user", "secret");
    try {
        qv::web::Socks5Proxy().connect(channel, setting, qv::web::Uri("https://target.test/"));
    } catch (const qv::Exception&) {
        return 0;
    }
    // The method choice, the login answer when asked for, then the reply head.
    if (size < 2 || bytes[0] != 0x05 || (bytes[1] != 0x00 && bytes[1] != 0x02)) {
        std::abort();
    }
    const std::size_t head = bytes[1] == 0x02 ? 4 : 2;
    if (bytes[1] == 0x02 && bytes[3] != 0x00) {
        std::abort();
    }
    // A head, then at least a domain name of length 0 and a port.
    if (size < head + 4 + 3 || bytes[head + 1] != 0x00) {
        std::abort();
    }
    return 0;
}
