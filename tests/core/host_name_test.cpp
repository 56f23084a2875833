#include "core/host_name.hpp"

#include <gtest/gtest.h>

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

}  // namespace
