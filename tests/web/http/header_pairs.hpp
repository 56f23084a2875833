#pragma once
// A message's headers as (name, value) pairs, in their order: what tests compare
// and what GoogleTest prints readably when they differ.

#include "web/http/http_message.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qv::web::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline Headers headers_of(const HttpMessage& message) {
    Headers headers;
    for (const HttpHeader& header : message.headers()) {
        headers.emplace_back(header.name, header.value);
    }
    return headers;
}

}  // namespace qv::web::test
