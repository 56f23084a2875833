#pragma once
// The JSON layer: a value type, typed member lookup with fixed error texts, the
// reader and the writer, and the JSONP wrapping of the local API.

#include <boost/variant/recursive_wrapper.hpp>
#include <boost/variant/variant.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::json {

// The kind of a value. The numbers show in error texts ("value type is 2 not 4").
enum JsonType : int {
    kObject = 0,
    kArray = 1,
    kString = 2,
    kBool = 3,
    kInteger = 4,
    kDouble = 5,
    kNull = 6,
};

class JsonValue;
struct JsonPair;

// An object is a list, not a map: members keep their order and a key may repeat.
using JsonMembers = std::vector<JsonPair>;
using JsonElements = std::vector<JsonValue>;

class JsonValue {
public:
    JsonValue();
    JsonValue(bool value);
    JsonValue(int value);
    JsonValue(std::int64_t value);
    JsonValue(double value);
    JsonValue(const std::string& value);
    JsonValue(const char* value);
    JsonValue(const JsonMembers& members);
    JsonValue(const JsonElements& elements);

    JsonType type() const;
    bool is_null() const { return type() == kNull; }

    // Each accessor throws std::runtime_error "value type is <actual> not <expected>"
    // when the kind differs; only as_double converts (from an integer).
    const JsonMembers& as_object() const;
    JsonMembers& as_object();
    const JsonElements& as_array() const;
    JsonElements& as_array();
    const std::string& as_string() const;
    bool as_bool() const;
    std::int64_t as_int64() const;
    int as_int() const;  // the low 32 bits, unchecked
    double as_double() const;

    // Same kind and equal content, in order; an integer never equals a double.
    bool operator==(const JsonValue& other) const;

private:
    struct Null {
        bool operator==(const Null&) const { return true; }
    };
    // The index of each alternative is its JsonType number.
    using Variant = boost::variant<boost::recursive_wrapper<JsonMembers>,
                                   boost::recursive_wrapper<JsonElements>, std::string, bool,
                                   std::int64_t, double, Null>;

    void expect(JsonType expected) const;

    Variant value_;
};

struct JsonPair {
    JsonPair() = default;
    JsonPair(std::string name, JsonValue content)
        : key(std::move(name)), value(std::move(content)) {}
    bool operator==(const JsonPair& other) const = default;

    std::string key;
    JsonValue value;
};

// The value of the first member named `key` (exact bytes), or a shared null value.
const JsonValue& find_member(const JsonMembers& members, const std::string& key);

// The member `key` of kind `type`. Throws qv::ParseException "failed to find: <key>"
// when it is missing or null, "invalid type of: <key>" when it has another kind.
const JsonValue& get_value(const JsonMembers& members, JsonType type, const std::string& key);

// As get_value, but a missing or null member comes back as the null value.
const JsonValue& get_optional_value(const JsonMembers& members, JsonType type,
                                    const std::string& key);

const JsonElements& get_array_value(const JsonMembers& members, const std::string& key);
const std::string& get_string_value(const JsonMembers& members, const char* key);

// Replaces every member of `members` that shares a key with an addition by that
// addition, appended at the end in the order of `additions`.
void merge_members(JsonMembers& members, const JsonMembers& additions);

// Containers nest at most this deep, in the texts the reader takes and in the values
// the writer writes alike, so every text read can be written back.
inline constexpr std::size_t kMaximumNesting = 127;

// Parses the whole text: exactly one value, strict UTF-8 (no overlong forms, no
// encoded surrogates, nothing above U+10FFFF), escaped surrogates only in pairs,
// white space only as JSON defines it, no comments, no nesting deeper than
// kMaximumNesting. On failure `out` keeps whatever was built before the error.
bool parse_json_value(const std::string& text, JsonValue& out);

// parse_json_value, throwing qv::ParseException without a message on failure.
JsonValue read_json_value(const std::string& text);

// read_json_value of a text whose top value must be an object.
JsonMembers read_json_object(const std::string& text);

// The compact JSON text of the value. Throws std::runtime_error
// "Write JSON failed: <status>" when the generator refuses it (5: a double that is
// not finite, 2: nesting deeper than kMaximumNesting).
std::string write_json_value(const JsonValue& value);

// "<callback>( <json> );"
std::string wrap_jsonp(const std::string& callback, const std::string& json);

}  // namespace qv::json
