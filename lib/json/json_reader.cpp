#include "core/exception.hpp"
#include "json/json_value.hpp"

#include <yajl/yajl_parse.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace qv::json {
namespace {

// yajl's own UTF-8 check lets overlong forms, encoded surrogates and code points
// above U+10FFFF through; it decodes an unpaired escaped surrogate into invalid
// UTF-8 or swallows the escape after it; and it takes form feed and vertical tab
// for white space. The text is therefore checked before yajl sees it.
class TextCheck {
public:
    explicit TextCheck(std::string_view text) : text_(text) {}

    bool acceptable() {
        while (position_ < text_.size()) {
            const auto byte = static_cast<unsigned char>(text_[position_]);
            if (byte >= 0x80) {
                if (!skip_multibyte_character()) {
                    return false;
                }
            } else if (in_string_) {
                if (!check_string_character(byte)) {
                    return false;
                }
            } else {
                if (byte == '\f' || byte == '\v') {
                    return false;
                }
                in_string_ = byte == '"';
                ++position_;
            }
        }
        return !expect_low_surrogate_;
    }

private:
    // One UTF-8 sequence of two to four bytes in its shortest form, naming a code
    // point up to U+10FFFF that is not a surrogate.
    bool skip_multibyte_character() {
        if (expect_low_surrogate_) {
            return false;
        }
        const auto lead = static_cast<unsigned char>(text_[position_]);
        std::size_t length = 0;
        char32_t code_point = 0;
        char32_t lowest = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code_point = lead & 0x1Fu;
            lowest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code_point = lead & 0x0Fu;
            lowest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code_point = lead & 0x07u;
            lowest = 0x10000;
        } else {
            return false;
        }
        if (text_.size() - position_ < length) {
            return false;
        }
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text_[position_ + i]);
            if ((next & 0xC0u) != 0x80u) {
                return false;
            }
            code_point = (code_point << 6) | (next & 0x3Fu);
        }
        position_ += length;
        return code_point >= lowest && code_point <= 0x10FFFF &&
               !(code_point >= 0xD800 && code_point <= 0xDFFF);
    }

    // Inside a string: escapes are followed, so that a quote after a backslash does
    // not end it, and every escaped surrogate must be one of a pair.
    bool check_string_character(unsigned char byte) {
        if (byte != '\\') {
            if (expect_low_surrogate_) {
                return false;
            }
            in_string_ = byte != '"';
            ++position_;
            return true;
        }
        if (position_ + 1 >= text_.size()) {
            return false;
        }
        if (text_[position_ + 1] != 'u') {
            if (expect_low_surrogate_) {
                return false;
            }
            position_ += 2;
            return true;
        }
        unsigned unit = 0;
        if (text_.size() - position_ < 6 ||
            std::from_chars(text_.data() + position_ + 2, text_.data() + position_ + 6, unit, 16)
                    .ptr != text_.data() + position_ + 6) {
            return false;
        }
        position_ += 6;
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (low != expect_low_surrogate_) {
            return false;
        }
        expect_low_surrogate_ = high;
        return true;
    }

    std::string_view text_;
    std::size_t position_ = 0;
    bool in_string_ = false;
    bool expect_low_surrogate_ = false;
};

// A number text that does not fit a double: whether it is too large (refused)
// rather than too small (read as zero). The lexer has checked its form.
bool too_large(std::string_view number) {
    const std::size_t exponent_at = std::min(number.find_first_of("eE"), number.size());
    const std::string_view mantissa = number.substr(0, exponent_at);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) {
        return false;
    }
    // The power of ten just above the first significant digit.
    long long magnitude = first < point ? static_cast<long long>(point - first)
                                        : -static_cast<long long>(first - point - 1);
    long long exponent = 0;
    std::size_t i = exponent_at + 1;
    const bool negative = i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) {
        ++i;
    }
    for (; i < number.size() && exponent < 1'000'000'000; ++i) {
        exponent = exponent * 10 + (number[i] - '0');
    }
    magnitude += negative ? -exponent : exponent;
    return magnitude > 0;
}

struct JsonReaderState {
    explicit JsonReaderState(JsonValue& target) : root(target) {}

    // Pointers stay valid: a container grows only while it is the innermost open one.
    JsonValue& root;
    std::vector<JsonValue*> open;
    std::string key;
};

JsonReaderState& state_of(void* context) {
    return *static_cast<JsonReaderState*>(context);
}

// Stores the value where the reader stands and returns where it was stored.
JsonValue& add_value(JsonReaderState& state, JsonValue value) {
    if (state.open.empty()) {
        state.root = std::move(value);
        return state.root;
    }
    JsonValue& container = *state.open.back();
    if (container.type() == kObject) {
        JsonMembers& members = container.as_object();
        members.emplace_back(state.key, std::move(value));
        return members.back().value;
    }
    JsonElements& elements = container.as_array();
    elements.push_back(std::move(value));
    return elements.back();
}

// Every callback reports failure to yajl instead of throwing through C code;
// yajl then cancels the parse.
template <class Action>
int guarded(Action&& action) {
    try {
        action();
        return 1;
    } catch (...) {
        return 0;
    }
}

int on_null(void* context) {
    return guarded([&] { add_value(state_of(context), JsonValue()); });
}

int on_boolean(void* context, int value) {
    return guarded([&] { add_value(state_of(context), JsonValue(value != 0)); });
}

// Numbers come as their text, so that the full 64-bit range is read (yajl's own
// integer conversion refuses the lowest value) and doubles are read the same way
// whatever the process's locale.
int on_number(void* context, const char* text, std::size_t length) {
    const std::string_view number(text, length);
    const char* const end = text + length;
    if (number.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t integer = 0;
        const auto [stop, error] = std::from_chars(text, end, integer);
        if (error != std::errc() || stop != end) {
            return 0;
        }
        return guarded([&] { add_value(state_of(context), JsonValue(integer)); });
    }
    double value = 0;
    const auto [stop, error] = std::from_chars(text, end, value);
    if (stop != end ||
        (error != std::errc() && (error != std::errc::result_out_of_range || too_large(number)))) {
        return 0;
    }
    if (error != std::errc()) {
        value = number.front() == '-' ? -0.0 : 0.0;
    }
    return guarded([&] { add_value(state_of(context), JsonValue(value)); });
}

int on_string(void* context, const unsigned char* text, std::size_t length) {
    return guarded([&] {
        add_value(state_of(context),
                  JsonValue(std::string(reinterpret_cast<const char*>(text), length)));
    });
}

int open_container(void* context, JsonValue empty) {
    JsonReaderState& state = state_of(context);
    // Deeper texts are refused: they could not be written back, and a hostile one
    // could exhaust the stack when the value is copied or destroyed.
    if (state.open.size() >= kMaximumNesting) {
        return 0;
    }
    return guarded([&] { state.open.push_back(&add_value(state, std::move(empty))); });
}

int on_start_map(void* context) {
    return open_container(context, JsonValue(JsonMembers{}));
}

int on_start_array(void* context) {
    return open_container(context, JsonValue(JsonElements{}));
}

int on_map_key(void* context, const unsigned char* text, std::size_t length) {
    return guarded(
        [&] { state_of(context).key.assign(reinterpret_cast<const char*>(text), length); });
}

int on_end_container(void* context) {
    state_of(context).open.pop_back();
    return 1;
}

const yajl_callbacks kCallbacks = {
    on_null,      on_boolean, nullptr,          nullptr,        on_number,        on_string,
    on_start_map, on_map_key, on_end_container, on_start_array, on_end_container,
};

struct ParserDeleter {
    void operator()(yajl_handle parser) const { yajl_free(parser); }
};

}  // namespace

bool parse_json_value(const std::string& text, JsonValue& out) {
    if (!TextCheck(text).acceptable()) {
        return false;
    }
    JsonReaderState state(out);
    const std::unique_ptr<yajl_handle_t, ParserDeleter> parser(
        yajl_alloc(&kCallbacks, nullptr, &state));
    if (!parser) {
        return false;
    }
    return yajl_parse(parser.get(), reinterpret_cast<const unsigned char*>(text.data()),
                      text.size()) == yajl_status_ok &&
           yajl_complete_parse(parser.get()) == yajl_status_ok;
}

JsonValue read_json_value(const std::string& text) {
    JsonValue value;
    if (!parse_json_value(text, value)) {
        QV_THROW(qv::ParseException);
    }
    return value;
}

JsonMembers read_json_object(const std::string& text) {
    return read_json_value(text).as_object();
}

}  // namespace qv::json
