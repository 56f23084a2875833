#pragma once
// The head shared by HTTP/1.x requests and responses.

#include <boost/optional.hpp>

#include <string>
#include <vector>

namespace qv::web {

struct HttpHeader {
    std::string name;
    std::string value;
};

class HttpMessage {
public:
    int version_major() const { return version_major_; }
    int version_minor() const { return version_minor_; }
    void set_version_major(int major) { version_major_ = major; }
    void set_version_minor(int minor) { version_minor_ = minor; }

    // In arrival order; names keep their case and duplicates stay.
    const std::vector<HttpHeader>& headers() const { return headers_; }
    std::vector<HttpHeader>& headers() { return headers_; }

    // Names are compared ignoring case.
    boost::optional<std::string> get_header(const std::string& name) const;  // the first
    std::vector<std::string> find_headers(const std::string& name) const;    // all, in order
    // Removes every header of that name, then appends (name, value) at the end.
    void set_header(const std::string& name, const std::string& value);

protected:
    // Only the parser starts a message over (after an interim response).
    void clear_head();

private:
    int version_major_ = 0;
    int version_minor_ = 0;
    std::vector<HttpHeader> headers_;
};

}  // namespace qv::web
