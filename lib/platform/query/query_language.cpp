/*
 * Parses, prints and evaluates a small SQL-like query language. A Parser walks one string_view
 * with a single cursor. Its keyword, name and symbol helpers skip blanks first and advance past a
 * token only on a match, so parse can try alternatives in order. parse reads the SELECT list, the
 * FROM class and an optional WHERE condition, then demands that the whole text is used.
 * format_query writes a Query back in the form parse reads. condition_holds applies the one test
 * and then inverts it for an odd number of NOTs.
 */
#include "platform/query/query_language.hpp"

#include "platform/text/ascii.hpp"

#include <charconv>
#include <cstddef>

namespace qv::platform {
namespace {

// ASCII letters only, so any byte of a multi-byte UTF-8 character ends a name.
bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_name_part(char c) {
    return is_name_start(c) || is_digit(c);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Reserved words can never be names, in any case. AND and OR are listed though the grammar takes
// neither, so "SELECT Or FROM x" fails with "property name expected".
constexpr std::string_view kKeywords[] = {"select", "from", "where", "not", "is",
                                          "null",   "true", "false", "and", "or"};

bool is_keyword(std::string_view word) {
    for (std::string_view keyword : kKeywords) {
        if (equals_ignoring_ascii_case(word, keyword)) {
            return true;
        }
    }
    return false;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // On failure, nothing is returned and error gets the reason with the cursor offset. For
    // example, "SELECT a FROM b c" stops after b, skips the blank and fails with "end of query
    // expected at 16".
    std::optional<Query> parse(std::string* error) {
        Query query;
        if (!keyword("SELECT")) {
            return fail(error, "SELECT expected");
        }
        // The do-while needs at least one property, and each comma must be followed by another
        // name, so "a,,b" and "a," both fail.
        do {
            std::string property;
            if (!name(property)) {
                return fail(error, "property name expected");
            }
            query.properties.push_back(std::move(property));
        } while (symbol(","));
        if (!keyword("FROM")) {
            return fail(error, "FROM expected");
        }
        if (!name(query.class_name)) {
            return fail(error, "class name expected");
        }
        if (keyword("WHERE")) {
            QueryCondition condition;
            if (!parse_condition(condition)) {
                return fail(error, "condition expected");
            }
            query.condition = std::move(condition);
        }
        // Without this check, trailing text after a complete query would be silently ignored.
        skip_blanks();
        if (position_ != text_.size()) {
            return fail(error, "end of query expected");
        }
        return query;
    }

private:
    // Each NOT toggles negated, so "NOT NOT a = 1" leaves it false. The property name is required
    // next.
    bool parse_condition(QueryCondition& condition) {
        while (keyword("NOT")) {
            condition.negated = !condition.negated;
        }
        if (!name(condition.property)) {
            return false;
        }
        // After IS, an optional NOT picks the test and NULL must follow, so "a IS 5" fails.
        if (keyword("IS")) {
            const bool is_not = keyword("NOT");
            condition.test =
                is_not ? QueryCondition::Test::is_not_null : QueryCondition::Test::is_null;
            return keyword("NULL");
        }
        // "<=" matches neither "=" nor "<>", so such a comparison fails here.
        if (symbol("=")) {
            condition.test = QueryCondition::Test::equal;
        } else if (symbol("<>") || symbol("!=")) {
            condition.test = QueryCondition::Test::not_equal;
        } else {
            return false;
        }
        return literal(condition.literal);
    }

    // Fills out and advances the cursor only on success. A failed literal leaves the cursor where
    // the blanks ended.
    bool literal(QueryLiteral& out) {
        skip_blanks();
        if (position_ >= text_.size()) {
            return false;
        }
        const char first = text_[position_];
        // Either quote character opens a text and only the same one closes it. A backslash takes
        // the next character as it is, so 'it\'s' reads as it's. An unclosed text, or one ending
        // in a lone backslash, fails.
        if (first == '\'' || first == '"') {
            std::string text;
            for (std::size_t i = position_ + 1; i < text_.size(); ++i) {
                char c = text_[i];
                if (c == first) {
                    position_ = i + 1;
                    out = std::move(text);
                    return true;
                }
                if (c == '\\') {
                    if (++i == text_.size()) {
                        return false;
                    }
                    c = text_[i];
                }
                text += c;
            }
            return false;  // no closing quote
        }
        // Digits are scanned after the first character. from_chars must then take all of them, and
        // no name character may follow. So "-" alone, "12abc", "1_0" and values past the int64
        // range all fail.
        if (first == '-' || is_digit(first)) {
            std::size_t end = position_ + 1;
            while (end < text_.size() && is_digit(text_[end])) {
                ++end;
            }
            std::int64_t number = 0;
            const char* begin = text_.data() + position_;
            const auto [stop, problem] = std::from_chars(begin, text_.data() + end, number);
            if (problem != std::errc() || stop != text_.data() + end ||
                (end < text_.size() && is_name_part(text_[end]))) {
                return false;
            }
            position_ = end;
            out = number;
            return true;
        }
        // Matched as whole words in any case, so "truex" is not TRUE.
        if (keyword("TRUE")) {
            out = true;
            return true;
        }
        if (keyword("FALSE")) {
            out = false;
            return true;
        }
        return false;
    }

    void skip_blanks() {
        while (position_ < text_.size() && is_blank(text_[position_])) {
            ++position_;
        }
    }

    // The next word, without consuming it.
    std::string_view peek_word() {
        // Blanks before the word are consumed even though the word is not.
        skip_blanks();
        std::size_t end = position_;
        // The result is empty when the next character cannot start a name, such as a digit, quote
        // or symbol.
        if (end < text_.size() && is_name_start(text_[end])) {
            while (end < text_.size() && is_name_part(text_[end])) {
                ++end;
            }
        }
        return text_.substr(position_, end - position_);
    }

    // The whole next word is compared, so "SELECTED" does not match SELECT.
    bool keyword(std::string_view word) {
        const std::string_view next = peek_word();
        if (!equals_ignoring_ascii_case(next, word)) {
            return false;
        }
        position_ += next.size();
        return true;
    }

    bool name(std::string& out) {
        const std::string_view next = peek_word();
        if (next.empty() || is_keyword(next)) {
            return false;
        }
        out = std::string(next);
        position_ += next.size();
        return true;
    }

    bool symbol(std::string_view text) {
        skip_blanks();
        // substr clamps at the end of the text, so a symbol longer than what remains compares
        // unequal.
        if (text_.substr(position_, text.size()) != text) {
            return false;
        }
        position_ += text.size();
        return true;
    }

    // The offset is where the cursor stood when the failing step gave up, after any blanks it
    // skipped.
    std::optional<Query> fail(std::string* error, const char* what) const {
        if (error != nullptr) {
            *error = std::string(what) + " at " + std::to_string(position_);
        }
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

// Always uses single quotes and escapes only ' and \, which is what literal reads back. For
// example, O'Neil becomes 'O\'Neil'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "'";
}

std::string literal_text(const QueryLiteral& literal) {
    if (const auto* text = std::get_if<std::string>(&literal)) {
        return quote(*text);
    }
    if (const auto* number = std::get_if<std::int64_t>(&literal)) {
        return std::to_string(*number);
    }
    // Only bool remains among the three literal kinds.
    return std::get<bool>(literal) ? "TRUE" : "FALSE";
}

// The whole text must be a decimal int64 with no blanks or '+'. "05" gives 5, while " 5" and ""
// give nothing. An empty optional never equals a number.
std::optional<std::int64_t> integer_of(std::string_view text) {
    std::int64_t number = 0;
    const auto [stop, problem] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (problem != std::errc() || stop != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return number;
}

std::optional<bool> truth_of(std::string_view text) {
    if (equals_ignoring_ascii_case(text, "true")) {
        return true;
    }
    if (equals_ignoring_ascii_case(text, "false")) {
        return false;
    }
    return std::nullopt;
}

// Compares a non-null value with a literal in the value's own kind.
bool equals(const QueryValue& value, const QueryLiteral& literal) {
    // Cross-kind rules: text is read as an integer or a truth value, and an integer counts as true
    // when nonzero. So the value "05" equals the literal 5, and the value 0 equals FALSE.
    if (const auto* text = std::get_if<std::string>(&value)) {
        if (const auto* other = std::get_if<std::string>(&literal)) {
            return equals_ignoring_ascii_case(*text, *other);
        }
        if (const auto* number = std::get_if<std::int64_t>(&literal)) {
            return integer_of(*text) == *number;
        }
        return truth_of(*text) == std::get<bool>(literal);
    }
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        if (const auto* other = std::get_if<std::int64_t>(&literal)) {
            return *number == *other;
        }
        if (const auto* text = std::get_if<std::string>(&literal)) {
            return integer_of(*text) == *number;
        }
        return (*number != 0) == std::get<bool>(literal);
    }
    // Reached only for a bool value; callers rule out null before calling.
    const bool truth = std::get<bool>(value);
    if (const auto* other = std::get_if<bool>(&literal)) {
        return truth == *other;
    }
    if (const auto* text = std::get_if<std::string>(&literal)) {
        return truth_of(*text) == truth;
    }
    return (std::get<std::int64_t>(literal) != 0) == truth;
}

}  // namespace

std::optional<Query> parse_query(std::string_view text, std::string* error) {
    // A fresh Parser per call, so the cursor never carries between queries.
    return Parser(text).parse(error);
}

// For a Query from parse_query, the text parses back to an equal Query. "!=" is written as "<>",
// and an odd NOT count becomes one NOT.
std::string format_query(const Query& query) {
    std::string text = "SELECT ";
    for (std::size_t i = 0; i < query.properties.size(); ++i) {
        text += (i == 0 ? "" : ",") + query.properties[i];
    }
    text += " FROM " + query.class_name;
    if (query.condition) {
        const QueryCondition& condition = *query.condition;
        text += " WHERE ";
        text += condition.negated ? "NOT " : "";
        text += condition.property;
        switch (condition.test) {
            case QueryCondition::Test::equal:
                text += " = " + literal_text(condition.literal);
                break;
            case QueryCondition::Test::not_equal:
                text += " <> " + literal_text(condition.literal);
                break;
            case QueryCondition::Test::is_null:
                text += " IS NULL";
                break;
            case QueryCondition::Test::is_not_null:
                text += " IS NOT NULL";
                break;
        }
    }
    return text;
}

bool condition_holds(const QueryCondition& condition, const QueryValue& value) {
    // Null passes only the null tests. Equal and not_equal both fail for it before NOT is applied,
    // so NOT a = 1 holds for a null a.
    const bool is_null = std::holds_alternative<std::monostate>(value);
    bool holds = false;
    switch (condition.test) {
        case QueryCondition::Test::is_null:
            holds = is_null;
            break;
        case QueryCondition::Test::is_not_null:
            holds = !is_null;
            break;
        case QueryCondition::Test::equal:
            holds = !is_null && equals(value, condition.literal);
            break;
        case QueryCondition::Test::not_equal:
            holds = !is_null && !equals(value, condition.literal);
            break;
    }
    // Comparing with != inverts the result exactly when negated is set.
    return holds != condition.negated;
}

}  // namespace qv::platform
