/*
 * Header lookups and updates over the message's header list, each a linear scan matching names
 * without regard to ASCII case; clear_head resets the version and headers so a parser can fill the
 * head again.
 */
#include "web/http/http_message.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>

namespace qv::web {

boost::optional<std::string> HttpMessage::get_header(const std::string& name) const {
    for (const HttpHeader& header : headers_) {
        if (boost::algorithm::iequals(header.name, name)) {
            return header.value;
        }
    }
    return boost::none;
}

std::vector<std::string> HttpMessage::find_headers(const std::string& name) const {
    std::vector<std::string> values;
    for (const HttpHeader& header : headers_) {
        if (boost::algorithm::iequals(header.name, name)) {
            values.push_back(header.value);
        }
    }
    return values;
}

void HttpMessage::set_header(const std::string& name, const std::string& value) {
    // Dropping every match before appending leaves exactly one header of that name, and it now
    // sits at the end of the list.
    std::erase_if(headers_, [&name](const HttpHeader& header) {
        return boost::algorithm::iequals(header.name, name);
    });
    headers_.push_back(HttpHeader{name, value});
}

void HttpMessage::clear_head() {
    version_major_ = 0;
    version_minor_ = 0;
    headers_.clear();
}

}  // namespace qv::web
