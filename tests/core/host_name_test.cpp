#include "core/host_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

namespace {

TEST(HostName, ServerDomainDropsTheFirstLabelButNeverLeavesAPublicSuffix) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.b.c", "b.c"},
        {"a.b.example.com", "b.example.com"},
        {"api.example.com", "example.com"},
        {"login.bank.example", "bank.example"},
        {"example.com", "example.com"},
        {"example.co.uk", "example.co.uk"},
        {"www.example.co.uk", "example.co.uk"},
        {"WWW.Example.CO.UK", "Example.CO.UK"},
        {"user.github.io", "user.github.io"},  // a suffix of the list's private section
        {"api.user.github.io", "user.github.io"},
        {"a.b", "a.b"},  // a top-level label the list does not know counts as a suffix
        {"a.b.", "a.b."},
        {"a..b", "a..b"},
        {"localhost", "localhost"},
        {"10.1.2.3", "10.1.2.3"},
        {"1.2.3.4.5", "2.3.4.5"},  // not an IPv4 literal
        {"", ""},
    };
    for (const auto& [host, domain] : cases) {
        EXPECT_EQ(qv::server_domain(host), domain) << host;
    }
}

TEST(HostName, Ipv4LiteralsAreFourDigitRuns) {
    EXPECT_TRUE(qv::is_ipv4_literal("0.00.255.999"));
    for (const char* text : {"1.2.3", "1.2.3.", ".1.2.3", "1.2.3.4.5", "1.2.3.a", ""}) {
        EXPECT_FALSE(qv::is_ipv4_literal(text)) << text;
    }
}

// What a page can send, and what a program on the machine can make up: each
// site one key however many names, schemes and ports its pages call from, and
// whatever is no URL of a host in the one key of calls without a site.
TEST(HostName, TheSiteOfACallerIsTheRegistrableDomainOfItsPage) {
    using Header = std::optional<std::string_view>;
    struct Case {
        Header origin;
        Header referer;
        const char* site;
    };
    const Case cases[] = {
        {"https://example.com", {}, "example.com"},
        {"https://a.b.example.com", {}, "example.com"},
        {"http://EXAMPLE.com:8080", {}, "example.com"},
        {"wss://w3.example.com:443", {}, "example.com"},
        {"https://example.com.", {}, "example.com"},
        {"https://shop.example.co.uk", {}, "example.co.uk"},
        {"https://co.uk", {}, "co.uk"},                      // a public suffix is its own site
        {"https://alice.github.io", {}, "alice.github.io"},  // the list's private section
        {"https://x.alice.github.io", {}, "alice.github.io"},
        {"https://github.io", {}, "github.io"},
        {"http://w1.one.test:8081", {}, "one.test"},  // an unlisted top-level label
        {"http://intranet", {}, "intranet"},
        {"http://xn--bcher-kva.example:81", {}, "xn--bcher-kva.example"},
        {"https://a.xn--bcher-kva.xn--p1ai", {}, "xn--bcher-kva.xn--p1ai"},
        {"http://127.0.0.1:8081", {}, "127.0.0.1"},
        {"http://192.168.1.20", {}, "192.168.1.20"},
        {"http://[::1]:8081", {}, "[::1]"},
        {"http://[FE80::1]", {}, "[fe80::1]"},
        {"http://localhost:3000", {}, "localhost"},
        {"http://h1.localhost", {}, "h1.localhost"},
        {"null", "https://sandboxing.example/page", "null"},
        // Not the origin of a page: one key for all of them.
        {"", {}, ""},
        {"example.com", {}, ""},
        {"https://", {}, ""},
        {"https://example.com/path", {}, ""},
        {"https://user@example.com", {}, ""},
        {"https://exa mple.com", {}, ""},
        {"https://a..example.com", {}, ""},
        {"https://example.com:80x", {}, ""},
        {"https://[::1", {}, ""},
        {"1https://example.com", {}, ""},
        {"https://example.com https://other.example", {}, ""},
        {"https://evil.example", "https://example.com/", "evil.example"},  // the Origin counts
        // Without an Origin, the page that sent the Referer.
        {{}, "https://www.example.com/shop?item=1#top", "example.com"},
        {{}, "http://127.0.0.1:8081/page.html", "127.0.0.1"},
        {{}, "https://x.alice.github.io", "alice.github.io"},
        {{}, "about:blank", ""},
        {{}, "https://user:secret@example.com/", ""},
        {{}, {}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qv::site_of_caller(c.origin, c.referer), c.site)
            << (c.origin ? *c.origin : "(no Origin)") << " / "
            << (c.referer ? *c.referer : "(no Referer)");
    }
}

}  // namespace
