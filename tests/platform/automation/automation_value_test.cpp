/*
 * Tests the automation value helpers: length-prefixed strings, conversions between variant types,
 * and copying. string_value allocates a string variant that the caller must clear with
 * variant_clear. text_of reads that string by its stored length, so embedded NULs survive. The
 * conversion table runs every case through variant_change_type and checks either the converted
 * value or that a failure left the output empty. number and number_of put a double into, and read
 * it back out of, whichever member the type selects.
 */
#include "platform/automation/automation_value.hpp"

#include "platform/automation/automation_object.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qv::platform::automation {
namespace {

Variant string_value(std::u16string_view text) {
    Variant value;
    value.type = ValueType::string;
    value.string = bstring_alloc(text.data(), text.size());
    return value;
}

std::u16string text_of(const Variant& value) {
    return std::u16string(value.string, bstring_length(value.string));
}

TEST(BString, KeepsItsLengthAndEndsWithANul) {
    BString text = bstring_alloc(u"a\0b", 3);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(bstring_length(text), 3u);
    // Length counts 16-bit units and byte length counts bytes, so three units are six bytes.
    EXPECT_EQ(bstring_byte_length(text), 6u);
    EXPECT_EQ(std::u16string(text, 3), std::u16string(u"a\0b", 3));
    // Index 3 is just past the stored length, where the NUL is expected.
    EXPECT_EQ(text[3], u'\0');
    bstring_free(text);

    // Bytes keep an odd count and are still followed by a NUL unit.
    BString bytes = bstring_alloc_bytes("xyz", 3);
    EXPECT_EQ(bstring_byte_length(bytes), 3u);
    EXPECT_EQ(std::strcmp(reinterpret_cast<const char*>(bytes), "xyz"), 0);
    bstring_free(bytes);

    // A null string has length zero and may be passed to free.
    EXPECT_EQ(bstring_length(nullptr), 0u);
    bstring_free(nullptr);
}

struct ConversionCase {
    const char* name;
    // Built by number or string_value. String sources own an allocation that is released after
    // their case.
    Variant source;
    unsigned flags;
    ValueType type;
    ResultCode result;
    std::u16string text;  // expected text, for string results
    double number;        // expected number, for numeric and truth results
};

Variant number(ValueType type, double value) {
    Variant v;
    v.type = type;
    switch (type) {
        case ValueType::int32:
            // The cast truncates, so only whole numbers come back unchanged. The table passes only
            // whole numbers for the integer types.
            v.int32 = static_cast<std::int32_t>(value);
            break;
        case ValueType::uint32:
            v.uint32 = static_cast<std::uint32_t>(value);
            break;
        case ValueType::boolean:
            // Any non-zero value becomes kTrue, which the table expects to read back as -1.
            v.boolean = value != 0 ? kTrue : kFalseValue;
            break;
        case ValueType::date:
            v.date = value;
            break;
        default:
            v.float64 = value;
    }
    return v;
}

double number_of(const Variant& v) {
    switch (v.type) {
        case ValueType::int32:
            return v.int32;
        case ValueType::uint32:
            return v.uint32;
        case ValueType::boolean:
            // Truth reads back as its stored number, which is why the true cases expect -1.
            return v.boolean;
        case ValueType::date:
            return v.date;
        default:
            return v.float64;
    }
}

TEST(VariantChangeType, ConvertsWithinRangeAndRefusesTheRest) {
    Variant null_value;
    null_value.type = ValueType::null;
    // Each case gives a source, flags, a target type and an expected result. For example, true
    // with no flags becomes the text -1 and with kLocalBool the word True; 2.5 to int32 gives 2
    // because halves go to the even neighbour; -1.25 as a date shows the day before the epoch day
    // plus six hours, so the fraction counts forward.
    const std::vector<ConversionCase> cases = {
        {"int to text", number(ValueType::int32, -42), 0, ValueType::string, kOk, u"-42", 0},
        {"unsigned to text", number(ValueType::uint32, 4000000000.0), 0, ValueType::string, kOk,
         u"4000000000", 0},
        {"double to text", number(ValueType::float64, 2.5), 0, ValueType::string, kOk, u"2.5", 0},
        {"true to text", number(ValueType::boolean, 1), 0, ValueType::string, kOk, u"-1", 0},
        {"true to a word", number(ValueType::boolean, 1), kLocalBool, ValueType::string, kOk,
         u"True", 0},
        {"false to a word", number(ValueType::boolean, 0), kLocalBool, ValueType::string, kOk,
         u"False", 0},
        {"date to text", number(ValueType::date, 43538.75), 0, ValueType::string, kOk,
         u"2019-03-14 18:00:00", 0},
        {"date before 1899-12-30", number(ValueType::date, -1.25), 0, ValueType::string, kOk,
         u"1899-12-29 06:00:00", 0},
        {"empty to text", Variant(), 0, ValueType::string, kOk, u"", 0},
        {"null to text", null_value, 0, ValueType::string, kTypeMismatch, u"", 0},
        {"null to int", null_value, 0, ValueType::int32, kTypeMismatch, u"", 0},
        {"text to int", string_value(u" 17 "), 0, ValueType::int32, kOk, u"", 17},
        {"text that is no number", string_value(u"17x"), 0, ValueType::int32, kTypeMismatch, u"",
         0},
        {"text out of range", string_value(u"3000000000"), 0, ValueType::int32, kOverflow, u"", 0},
        {"half rounds to even", number(ValueType::float64, 2.5), 0, ValueType::int32, kOk, u"", 2},
        {"negative to unsigned", number(ValueType::int32, -1), 0, ValueType::uint32, kOverflow, u"",
         0},
        {"unsigned beyond int", number(ValueType::uint32, 3000000000.0), 0, ValueType::int32,
         kOverflow, u"", 0},
        {"word to truth", string_value(u"TRUE"), 0, ValueType::boolean, kOk, u"", -1},
        {"number to truth", number(ValueType::int32, 7), 0, ValueType::boolean, kOk, u"", -1},
        {"empty to int", Variant(), 0, ValueType::int32, kOk, u"", 0},
        {"text to object", string_value(u"x"), 0, ValueType::object, kTypeMismatch, u"", 0},
    };
    for (const ConversionCase& c : cases) {
        Variant source = c.source;
        Variant out;
        EXPECT_EQ(variant_change_type(out, source, c.flags, c.type), c.result) << c.name;
        if (c.result == kOk) {
            EXPECT_EQ(out.type, c.type) << c.name;
            if (c.type == ValueType::string) {
                EXPECT_EQ(text_of(out), c.text) << c.name;
            } else {
                EXPECT_EQ(number_of(out), c.number) << c.name;
            }
        } else {
            EXPECT_EQ(out.type, ValueType::empty)
                << c.name << ": a failed conversion writes nothing";
        }
        // Both the output and the source are cleared at the end of every case, whatever its
        // outcome.
        variant_clear(out);
        variant_clear(source);
    }
}

TEST(VariantChangeType, InPlaceConversionFreesTheOldValue) {
    Variant value = string_value(u"12");
    // Source and destination are the same variant. The string it held is freed and replaced by the
    // number.
    ASSERT_EQ(variant_change_type(value, value, 0, ValueType::int32), kOk);
    EXPECT_EQ(value.type, ValueType::int32);
    EXPECT_EQ(value.int32, 12);

    // On failure the value stays what it was.
    Variant word = string_value(u"twelve");
    EXPECT_EQ(variant_change_type(word, word, 0, ValueType::int32), kTypeMismatch);
    EXPECT_EQ(text_of(word), u"twelve");
    variant_clear(word);
}

// Plain adds nothing to Object, so it serves only as something to count.
class Plain : public Object {};

TEST(VariantCopy, DuplicatesTheStringAndReferencesTheObject) {
    const std::size_t live = Object::live_count();
    Variant text = string_value(u"abc");
    Variant copy;
    ASSERT_EQ(variant_copy(copy, text), kOk);
    // Different pointers show that the string was allocated anew rather than shared.
    EXPECT_NE(copy.string, text.string);
    EXPECT_EQ(text_of(copy), u"abc");
    variant_clear(text);
    variant_clear(copy);

    Variant object;
    // Type unknown marks the variant as holding an object pointer. The new Plain's reference
    // belongs to this variant.
    object.type = ValueType::unknown;
    object.object = new Plain;
    Variant second;
    // Copying an object variant adds a reference instead of duplicating the object.
    ASSERT_EQ(variant_copy(second, object), kOk);
    variant_clear(object);
    EXPECT_EQ(Object::live_count(), live + 1) << "the copy still holds the object";
    variant_clear(second);
    EXPECT_EQ(Object::live_count(), live);
}

}  // namespace
}  // namespace qv::platform::automation
