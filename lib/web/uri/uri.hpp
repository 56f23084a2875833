#pragma once
// Addresses as the program handles them: service endpoints, proxies, update
// locations and the targets of local requests. A Uri keeps nothing but its text;
// every read or edit splits the text into its components again.

#include "core/host_name.hpp"
#include "web/uri/uri_encoding.hpp"
#include "web/uri/uri_path.hpp"
#include "web/uri/uri_query.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::web {

// Longest text the validating constructor accepts. Request targets are capped at
// the same size by the HTTP parser, and no address the program builds comes near it.
constexpr std::size_t kMaxUriLength = 8 * 1024;

class Uri {
public:
    Uri() = default;
    // Keeps `text`; throws qv::web::SyntaxError unless it is a well formed URI
    // reference (an absolute URI, or a relative reference whose first path
    // segment has no ":") of at most kMaxUriLength bytes, whose port, when it
    // has one, is a number a TCP port can take (at most 65535).
    explicit Uri(const std::string& text);

    const std::string& text() const { return text_; }

    // Getters never throw; an absent component reads as "".
    std::string scheme() const;                // as written
    std::string host() const;                  // decoded; an IPv6 literal without brackets
    std::string port() const;                  // as written
    std::string port_or_default() const;       // the port, else "443" for https, else "80"
    std::string path() const;                  // decoded
    std::string query() const;                 // decoded
    QueryParameters query_parameters() const;  // parsed from the query as written
    UriPath uri_path() const;                  // from the decoded path

    // Setters check their argument before any edit: one that throws
    // std::invalid_argument leaves the text unchanged.
    void set_host(const std::string& host);  // "" removes it; IPv6 text is bracketed
    void set_port(const std::string& port);  // digits up to 65535; "" removes it with its ":"
    void set_path(const std::string& path);  // percent-encoded on the way in
    void set_path(const UriPath& path) { set_path(path.text()); }
    void set_query(const std::string& query);  // inserted as passed; "" removes it
    // Inserts an empty authority ("//") before the path when there is none.
    void ensure_authority();

    friend bool operator==(const Uri&, const Uri&) = default;

private:
    std::string text_;
};

// A proxy address that may lack a scheme: "proxy:8080" and "h" become "//proxy:8080"
// and "//h". Throws qv::web::SyntaxError for a malformed address.
Uri make_address_uri(const std::string& text);

// A copy of `base` whose decoded path has `relative` joined to it.
Uri append_path(const Uri& base, const std::string& relative);

std::string get_filename(const Uri& uri);
std::string get_query_parameter(const Uri& uri, std::string_view name);
bool has_query_parameter(const Uri& uri, std::string_view name);
// Appends the pair (an existing one of the same name stays) and writes the query back.
void set_query_parameter(Uri& uri, const std::string& name, const std::string& value);

// Drops one trailing "/" from a text of at least two characters.
void remove_trailing_slash(std::string& text);

// The domain that servers of one service share: the host without its first label,
// as long as at least two labels remain ("a.b.example.com" gives "b.example.com";
// "example.com", "localhost" and IPv4 literals stay as they are).
using qv::is_ipv4_literal;
using qv::server_domain;
using qv::strip_first_label;

}  // namespace qv::web
