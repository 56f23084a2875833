/*
 * Keeps a request path as text, with runs of "/" collapsed when it is built from text. It supports
 * joining paths and splitting off names. filename is taken after the last "/", and stem and
 * extension are both read through filename.
 */
#include "web/uri/uri_path.hpp"

#include <string_view>

namespace qv::web {

UriPath::UriPath(const std::string& text) {
    text_.reserve(text.size());
    for (const char c : text) {
        // A "/" is kept only if the previous kept byte was not one: "a//b///" becomes "a/b/".
        if (c != '/' || text_.empty() || text_.back() != '/') {
            text_.push_back(c);
        }
    }
}

UriPath& UriPath::append(const UriPath& other) {
    std::string_view rest = other.text_;
    // Only one leading "/" is dropped, so "/b" joins as "b".
    if (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
    }
    if (rest.empty()) {
        return *this;
    }
    // An empty path gets no separator: "" joined with "/b" gives "b".
    if (!text_.empty() && text_.back() != '/') {
        text_.push_back('/');
    }
    text_.append(rest);
    return *this;
}

std::string UriPath::filename() const {
    const std::size_t slash = text_.rfind('/');
    if (slash == std::string::npos) {
        return text_;
    }
    // A slash in text shorter than two bytes means the text is exactly "/". "/a/" gives an empty
    // filename.
    if (text_.size() < 2) {
        return "/";
    }
    return text_.substr(slash + 1);
}

UriPath UriPath::parent_path() const {
    const std::size_t slash = text_.rfind('/');
    // "/a/b" gives "/a", "/a" gives "/", and "/" or "a" give an empty path.
    if (slash != std::string::npos && slash > 0) {
        return UriPath(text_.substr(0, slash));
    }
    if (slash == 0 && text_.size() > 1) {
        return UriPath("/");
    }
    return UriPath();
}

std::string UriPath::stem() const {
    const std::string name = filename();
    if (name == "." || name == "..") {
        return name;
    }
    // With no dot, rfind returns npos and substr keeps the whole name. "a.tar.gz" gives "a.tar",
    // and ".rc" gives "".
    return name.substr(0, name.rfind('.'));
}

std::string UriPath::extension() const {
    const std::string name = filename();
    const std::size_t dot = name.rfind('.');
    if (name == "." || name == ".." || dot == std::string::npos) {
        return "";
    }
    // "a.tar.gz" gives ".gz".
    return name.substr(dot);
}

UriPath join_paths(const UriPath& a, const UriPath& b) {
    UriPath joined = a;
    joined /= b;
    return joined;
}

}  // namespace qv::web
