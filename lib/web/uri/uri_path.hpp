#pragma once
// Decoded request paths: the names a local server dispatches on and the paths
// the client joins onto a service address.

#include <string>

namespace qv::web {

// A decoded request path. Runs of "/" are collapsed when one is built from text.
class UriPath {
public:
    UriPath() = default;
    explicit UriPath(const std::string& text);

    const std::string& text() const { return text_; }

    // Joins `other` with exactly one "/" between; an empty or "/" other changes nothing.
    UriPath& append(const UriPath& other);
    UriPath& operator/=(const UriPath& other) { return append(other); }

    std::string filename() const;  // after the last "/"; "/" for the root
    UriPath parent_path() const;
    std::string stem() const;       // filename up to its last "."
    std::string extension() const;  // filename from its last ".", dot included

    friend bool operator==(const UriPath&, const UriPath&) = default;

private:
    std::string text_;
};

UriPath join_paths(const UriPath& a, const UriPath& b);

}  // namespace qv::web
