/*
 * Holds query pairs in a vector in the order they were parsed or added. find and get return the
 * first pair whose name matches. to_string writes every pair back, encoded with the query name and
 * value classes, so a decoded "&" or "=" is escaped again.
 */
#include "web/uri/uri_query.hpp"

#include "web/uri/uri_encoding.hpp"

namespace qv::web {

QueryParameters::QueryParameters(std::string_view text) {
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        // A last piece with no "&" empties the text and ends the loop.
        text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);

        // The split is on the first "=" only, so "a=b=c" gives name "a" and value "b=c".
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            // "a" gives ("a", ""), and the empty pieces of "&&" add nothing.
            if (!piece.empty()) {
                pairs_.emplace_back(percent_decode(piece), std::string());
            }
            continue;
        }
        // Decoding after splitting keeps "%26" inside its value instead of splitting the pair
        // there.
        std::string name = percent_decode(piece.substr(0, equals));
        std::string value = percent_decode(piece.substr(equals + 1));
        // "=" alone is dropped, but "=c" is kept with an empty name.
        if (!name.empty() || !value.empty()) {
            pairs_.emplace_back(std::move(name), std::move(value));
        }
    }
}

void QueryParameters::add(std::string name, std::string value) {
    pairs_.emplace_back(std::move(name), std::move(value));
}

const std::string* QueryParameters::find(std::string_view name) const {
    for (const Pair& pair : pairs_) {
        if (pair.first == name) {
            return &pair.second;
        }
    }
    return nullptr;
}

std::string QueryParameters::get(std::string_view name) const {
    const std::string* value = find(name);
    return value ? *value : std::string();
}

std::string QueryParameters::to_string() const {
    std::string text;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        const Pair& pair = pairs_[i];
        if (i > 0) {
            text.push_back('&');
        }
        text += percent_encode(pair.first, is_query_name_char);
        // The "=" is written even for an empty value, so "a" parses and writes back as "a=".
        text.push_back('=');
        text += percent_encode(pair.second, is_query_value_char);
    }
    return text;
}

}  // namespace qv::web
