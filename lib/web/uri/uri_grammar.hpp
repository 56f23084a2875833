#pragma once
// Validation of URI references by the generic syntax: an absolute URI, or a
// relative reference whose first path segment has no ":". Hand-written so that
// every check is one left-to-right pass over the text: request targets of the
// local servers come from any web page, and a backtracking pattern can be made
// to run for ages on a few dozen bytes.

#include <string_view>

namespace qv::web {

// Whether the whole text is a URI reference. Letters compare ignoring case.
bool is_uri_reference(std::string_view text);

// Whether the whole text is a host as a Uri holds it: registered-name characters
// (percent-encoded bytes included) and bracketed IPv6 literals, in any sequence.
bool is_host_text(std::string_view text);

// Whether the text is one or more hexadecimal digits, ":" and ".": an IPv6
// literal still without its brackets.
bool is_ipv6_text(std::string_view text);

}  // namespace qv::web
