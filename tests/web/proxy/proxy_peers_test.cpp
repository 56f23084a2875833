// The client through real proxies on loopback to a real TLS server: tinyproxy
// for HTTP CONNECT (also as the desktop's proxy), danted for SOCKS4 and SOCKS5,
// microsocks for SOCKS5 with user name and password.
#include "web/client/web_client.hpp"

#include "support/scoped_environment.hpp"
#include "support/scratch_directory.hpp"
#include "web/client/client_failure.hpp"
#include "web/client/connect_runner.hpp"
#include "web/peers/peers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace qv::web {
namespace {

using test::failure_of;
using test::find_program;
using test::proxy_at;
using test::RunningPeer;

class ProxyPeersTest : public testing::Test {
protected:
    void SetUp() override {
        if (!find_program("openssl")) {
            GTEST_SKIP() << "openssl is not installed";
        }
        server_ = test::start_tls_server({"-www"});
    }

    void require(const std::string& program) {
        if (!find_program(program)) {
            GTEST_SKIP() << program << " is not installed";
        }
    }

    // A GET of the TLS server's status page through `proxy`, the server's
    // certificate checked against the test issuer.
    std::string fetch_through(const ProxySetting& proxy) {
        const Uri target("https://localhost:" + std::to_string(server_->port()) + "/");
        WebClient client(proxy, target, false);
        std::ostringstream body;
        const std::string failure = failure_of([&] { client.get(target, "", &body); });
        if (failure == "none") {
            EXPECT_NE(body.str().find("</HTML>"), std::string::npos) << body.str();
        }
        return failure;
    }

    qv::test::ScratchDirectory folder_;
    qv::test::ScopedEnvironment trust_{"SSL_CERT_FILE", test::kTlsDir + "ca.pem"};
    std::unique_ptr<RunningPeer> server_;
};

TEST_F(ProxyPeersTest, HttpConnectThroughTinyproxy) {
    require("tinyproxy");
    const auto proxy = test::start_tinyproxy(folder_, server_->port());
    EXPECT_EQ(fetch_through(proxy_at(ProxySetting::Http, proxy->address(), "ignored", "ignored")),
              "none");

    // A proxy that does not tunnel to the server's port refuses the CONNECT.
    const auto strict = test::start_tinyproxy(folder_, 443);
    EXPECT_EQ(fetch_through(proxy_at(ProxySetting::Http, strict->address())), "connect_error");
}

TEST_F(ProxyPeersTest, DesktopProxyIsTinyproxy) {
    require("tinyproxy");
    const auto proxy = test::start_tinyproxy(folder_, server_->port());
    const std::string registry = folder_ / "registry";
    std::ofstream(registry) << "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\"
                               "Internet Settings]\nProxyEnable=dword:1\nProxyServer=sz:https="
                            << proxy->address() << "\n";
    const qv::test::ScopedEnvironment use_registry("TEVRIN_REGISTRY_FILE", registry);
    EXPECT_EQ(fetch_through(ProxySetting(ProxySetting::System, Uri(), "", "")), "none");
    EXPECT_NE(proxy->output().find("CONNECT localhost:" + std::to_string(server_->port())),
              std::string::npos)
        << proxy->output();
}

TEST_F(ProxyPeersTest, Socks4AndSocks5ThroughDanted) {
    require("danted");
    if (::geteuid() != 0) {
        GTEST_SKIP() << "danted needs root to run";
    }
    const auto proxy = test::start_danted(folder_);
    EXPECT_EQ(fetch_through(proxy_at(ProxySetting::Socks4, proxy->address(), "ignored")), "none");
    EXPECT_EQ(fetch_through(proxy_at(ProxySetting::Socks5, proxy->address())), "none");
    // Credentials are offered, but the proxy chooses to need none.
    EXPECT_EQ(fetch_through(proxy_at(ProxySetting::Socks5, proxy->address(), "user", "secret")),
              "none");
}

TEST_F(ProxyPeersTest, Socks5LoginThroughMicrosocks) {
    require("microsocks");
    const auto proxy = test::start_microsocks("tevrin", "s3cret");
    struct Case {
        std::string user, password, failure;
    };
    const std::vector<Case> cases = {
        {"tevrin", "s3cret", "none"},
        {"tevrin", "wrong", "AuthenticationFailed"},
        {"", "", "AuthenticationFailed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            fetch_through(proxy_at(ProxySetting::Socks5, proxy->address(), c.user, c.password)),
            c.failure)
            << c.user << ":" << c.password;
    }
}

}  // namespace
}  // namespace qv::web
