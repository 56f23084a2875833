#pragma once
// Query strings and form bodies as ordered name/value pairs.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::web {

// The name/value pairs of a query string or a form body, in text order;
// duplicate names are kept.
class QueryParameters {
public:
    using Pair = std::pair<std::string, std::string>;

    QueryParameters() = default;
    // Parses "a=1&b&=c": pieces are split on "&", then on the first "=", and
    // percent-decoded; empty pieces and "=" alone are skipped.
    explicit QueryParameters(std::string_view text);

    void add(std::string name, std::string value);
    // The value of the first pair whose name equals `name` byte for byte, or null.
    const std::string* find(std::string_view name) const;
    std::string get(std::string_view name) const;  // that value or ""
    const std::vector<Pair>& pairs() const { return pairs_; }

    // "name=value&..." with both sides percent-encoded; "=" also for empty values.
    std::string to_string() const;

private:
    std::vector<Pair> pairs_;
};

}  // namespace qv::web
