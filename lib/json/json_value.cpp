/*
 * Implements JsonValue over a boost::variant whose alternative index equals the JsonType number,
 * so type() is just which(). Each accessor first calls expect, which throws std::runtime_error
 * naming both kind numbers. Only after that check passes does it call boost::get, which then
 * cannot fail.
 */
#include "json/json_value.hpp"

#include <boost/throw_exception.hpp>
#include <boost/variant/get.hpp>

#include <stdexcept>

namespace qv::json {

JsonValue::JsonValue() : value_(Null{}) {}
JsonValue::JsonValue(bool value) : value_(value) {}
// An int is widened, so JsonValue(5) and JsonValue(std::int64_t{5}) hold the same kInteger value.
JsonValue::JsonValue(int value) : value_(static_cast<std::int64_t>(value)) {}
JsonValue::JsonValue(std::int64_t value) : value_(value) {}
JsonValue::JsonValue(double value) : value_(value) {}
JsonValue::JsonValue(const std::string& value) : value_(value) {}
// Without this overload a string literal would become a bool, because the pointer-to-bool standard
// conversion beats the user-defined conversion to std::string.
JsonValue::JsonValue(const char* value) : value_(std::string(value)) {}
JsonValue::JsonValue(const JsonMembers& members) : value_(members) {}
JsonValue::JsonValue(const JsonElements& elements) : value_(elements) {}

// Depends on the variant listing its alternatives in JsonType order; reordering either one changes
// every kind check and error text.
JsonType JsonValue::type() const {
    return static_cast<JsonType>(value_.which());
}

void JsonValue::expect(JsonType expected) const {
    if (type() != expected) {
        boost::throw_exception(std::runtime_error("value type is " + std::to_string(type()) +
                                                  " not " + std::to_string(expected)));
    }
}

const JsonMembers& JsonValue::as_object() const {
    expect(kObject);
    return boost::get<JsonMembers>(value_);
}

JsonMembers& JsonValue::as_object() {
    expect(kObject);
    return boost::get<JsonMembers>(value_);
}

const JsonElements& JsonValue::as_array() const {
    expect(kArray);
    return boost::get<JsonElements>(value_);
}

JsonElements& JsonValue::as_array() {
    expect(kArray);
    return boost::get<JsonElements>(value_);
}

const std::string& JsonValue::as_string() const {
    expect(kString);
    return boost::get<std::string>(value_);
}

bool JsonValue::as_bool() const {
    expect(kBool);
    return boost::get<bool>(value_);
}

std::int64_t JsonValue::as_int64() const {
    expect(kInteger);
    return boost::get<std::int64_t>(value_);
}

int JsonValue::as_int() const {
    // Going through uint32_t keeps only the low 32 bits: 4294967297 gives 1, and 4294967295 gives
    // -1.
    return static_cast<int>(static_cast<std::uint32_t>(as_int64()));
}

double JsonValue::as_double() const {
    // Integers are widened to double, which rounds above 2^53; 9007199254740993 becomes
    // 9007199254740992.
    if (type() == kInteger) {
        return static_cast<double>(boost::get<std::int64_t>(value_));
    }
    expect(kDouble);
    return boost::get<double>(value_);
}

bool JsonValue::operator==(const JsonValue& other) const {
    // Variant equality compares the alternative index before the content, so integer 1 and double
    // 1.0 differ, and objects compare their member lists in order.
    return value_ == other.value_;
}

}  // namespace qv::json
