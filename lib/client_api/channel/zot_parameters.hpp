#pragma once
// The field text of the secure channel: "key:value" fields joined by ";", where
// every key keeps its colon ("sid:") and a value may hold further colons.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::client_api {

class ZotParameters {
public:
    using Pair = std::pair<std::string, std::string>;

    // Splits each field at its first ":"; a field without one is ignored.
    // Every pair is kept in text order, duplicates included.
    explicit ZotParameters(std::string_view text);

    // The value of the first pair whose key is exactly `name`, or null.
    const std::string* find(std::string_view name) const;

    // As find(), but a missing key throws std::invalid_argument "Value not found.".
    const std::string& get_value(const char* name) const;

    const std::vector<Pair>& pairs() const { return pairs_; }

private:
    std::vector<Pair> pairs_;
};

}  // namespace qv::client_api
