#pragma once
// The query language of the query service (platform/query/query_service.hpp), as much
// of it as the agent writes:
//
//   SELECT <property>[,<property>...] FROM <class> [WHERE <condition>]
//   <condition>  := NOT <condition>
//                 | <property> = <literal> | <property> <> <literal> (also !=)
//                 | <property> IS NULL | <property> IS NOT NULL
//   <literal>    := 'text' | "text" (a backslash escapes the next character)
//                 | [-]digits | TRUE | FALSE
//
// Keywords are matched without regard to case; names are letters, digits and
// "_", not starting with a digit. Anything else (AND, OR, "*", ...) is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::platform {

// A property's value: null (monostate), text, integer or truth value.
using QueryValue = std::variant<std::monostate, std::string, std::int64_t, bool>;
using QueryLiteral = std::variant<std::string, std::int64_t, bool>;

struct QueryCondition {
    enum class Test { equal, not_equal, is_null, is_not_null };

    bool negated = false;  // an odd number of NOTs
    std::string property;
    Test test = Test::equal;
    QueryLiteral literal;  // for equal and not_equal

    bool operator==(const QueryCondition&) const = default;
};

struct Query {
    std::vector<std::string> properties;  // as written, in order
    std::string class_name;
    std::optional<QueryCondition> condition;

    bool operator==(const Query&) const = default;
};

// The query, or nothing with the reason in `error` (when given).
std::optional<Query> parse_query(std::string_view text, std::string* error = nullptr);

// The text of a query in the form parse_query reads.
std::string format_query(const Query& query);

// Whether a property's value meets the condition. Texts compare without regard
// to ASCII case; a literal is compared in the value's kind ("True" with a truth
// value, '5' with an integer). A null value equals nothing and differs from
// nothing, so only IS NULL holds for it, or a NOT of another test.
bool condition_holds(const QueryCondition& condition, const QueryValue& value);

}  // namespace qv::platform
