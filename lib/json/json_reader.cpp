#include "core/exception.hpp"
#include "json/json_value.hpp"

#include <yajl/yajl_parse.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace qv::json {
namespace {

// yajl's parser nests without limit; a text nested deeper than this is refused so
// that a hostile text cannot exhaust the stack when the value is copied or destroyed.
constexpr std::size_t kMaximumDepth = 1024;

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

int on_integer(void* context, long long value) {
    return guarded([&] { add_value(state_of(context), JsonValue(std::int64_t{value})); });
}

int on_double(void* context, double value) {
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
    if (state.open.size() >= kMaximumDepth) {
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

// No number callback: yajl then hands integers and doubles over separately.
const yajl_callbacks kCallbacks = {
    on_null,      on_boolean, on_integer,       on_double,      nullptr,          on_string,
    on_start_map, on_map_key, on_end_container, on_start_array, on_end_container,
};

struct ParserDeleter {
    void operator()(yajl_handle parser) const { yajl_free(parser); }
};

}  // namespace

bool parse_json_value(const std::string& text, JsonValue& out) {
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
