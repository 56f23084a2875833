#pragma once
// Where each component of a URI text lies. Splitting never fails and takes one
// pass: any text splits, a malformed one into whatever its delimiters give.

#include <cstddef>
#include <string_view>

namespace qv::web {

struct UriRange {
    bool present = false;  // whether the component takes part, even when empty
    std::size_t begin = 0;
    std::size_t end = 0;

    std::size_t size() const { return end - begin; }
    std::string_view in(std::string_view text) const {
        return present ? text.substr(begin, size()) : std::string_view();
    }
};

// scheme ":" "//" [user_info "@"] host [":" port] path ["?" query] ["#" fragment].
// The host of a bracketed literal lies between its brackets. The path is always
// present; the host is present whenever the authority is.
struct UriComponents {
    UriRange scheme;
    UriRange authority;
    UriRange user_info;
    UriRange host;
    UriRange port;
    UriRange path;
    UriRange query;
    UriRange fragment;
};

UriComponents split_uri(std::string_view text);

}  // namespace qv::web
