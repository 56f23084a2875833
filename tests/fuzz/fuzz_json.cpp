// Reads arbitrary bytes as JSON; whatever is accepted must write and read back to
// an equal value.
#include "json/json_value.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qv::json::JsonValue value;
    if (!qv::json::parse_json_value(text, value)) {
        return 0;
    }
    std::string written;
    try {
        written = qv::json::write_json_value(value);
    } catch (const std::runtime_error&) {
        return 0;  // nested deeper than the generator allows
    }
    qv::json::JsonValue again;
    if (!qv::json::parse_json_value(written, again) || !(again == value)) {
        std::abort();
    }
    return 0;
}
