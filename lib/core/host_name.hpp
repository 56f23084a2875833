#pragma once
// The reduction of a server's host name to the domain under which the agent keeps
// that server's records. Both the web layer and the data store need it, so it lives
// below both.

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Four dot-separated runs of decimal digits (the values are not range-checked).
bool is_ipv4_literal(std::string_view text);

// The domain that servers of one service share, under which their records are kept.
std::string server_domain(std::string host);

// Erases the first label of a host name, unless the host is an IPv4 literal, has
// no dot, or what would remain is a public suffix (by the public suffix list, where
// an unlisted top-level label counts as one): "login.bank.example" becomes
// "bank.example", while "example.co.uk" and "user.github.io" stay whole, since
// "co.uk" or "github.io" would give unrelated services one domain.
void strip_first_label(std::string& host);

// The site of the page behind a call, for counting the calls of one site
// together: the registrable domain of its Origin's host by the public suffix
// list, whatever the scheme and port, so that a page's sub-domains, schemes
// and ports are one site. A host that is itself a public suffix, has one
// label, is an IP literal or "localhost" is its own site; the Origin "null"
// (sandboxed frames, files) is the site "null". Without an Origin the
// Referer's site counts (a script element of an HTTPS page sends one). A call
// with neither, or whose header is no URL of a host, has the site "": all
// such calls count together, so that no text a caller makes up is a site of
// its own.
std::string site_of_caller(std::optional<std::string_view> origin,
                           std::optional<std::string_view> referer);

}  // namespace qv
