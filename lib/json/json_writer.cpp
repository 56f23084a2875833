#include "json/json_value.hpp"

#include <boost/current_function.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>
#include <yajl/yajl_gen.h>

#include <new>
#include <stdexcept>

namespace qv::json {
namespace {

// The generator's print callback: collects the output in a string.
void append_generated_text(void* context, const char* text, std::size_t length) {
    static_cast<std::string*>(context)->append(text, length);
}

// Owns one yajl generator.
class YajlGenHandle {
public:
    YajlGenHandle() : generator_(yajl_gen_alloc(nullptr)) {
        if (generator_ == nullptr) {
            boost::throw_exception(boost::enable_error_info(std::bad_alloc())
                                   << boost::throw_function(BOOST_CURRENT_FUNCTION));
        }
    }
    YajlGenHandle(const YajlGenHandle&) = delete;
    YajlGenHandle& operator=(const YajlGenHandle&) = delete;
    ~YajlGenHandle() { yajl_gen_free(generator_); }

    yajl_gen get() const { return generator_; }

private:
    yajl_gen generator_;
};

yajl_gen_status generate_string(yajl_gen generator, const std::string& text) {
    return yajl_gen_string(generator, reinterpret_cast<const unsigned char*>(text.data()),
                           text.size());
}

yajl_gen_status generate(yajl_gen generator, const JsonValue& value) {
    yajl_gen_status status = yajl_gen_status_ok;
    switch (value.type()) {
        case kObject:
            status = yajl_gen_map_open(generator);
            for (const JsonPair& member : value.as_object()) {
                if (status == yajl_gen_status_ok) {
                    status = generate_string(generator, member.key);
                }
                if (status == yajl_gen_status_ok) {
                    status = generate(generator, member.value);
                }
            }
            return status == yajl_gen_status_ok ? yajl_gen_map_close(generator) : status;
        case kArray:
            status = yajl_gen_array_open(generator);
            for (const JsonValue& element : value.as_array()) {
                if (status == yajl_gen_status_ok) {
                    status = generate(generator, element);
                }
            }
            return status == yajl_gen_status_ok ? yajl_gen_array_close(generator) : status;
        case kString:
            return generate_string(generator, value.as_string());
        case kBool:
            return yajl_gen_bool(generator, value.as_bool() ? 1 : 0);
        case kInteger:
            return yajl_gen_integer(generator, value.as_int64());
        case kDouble:
            return yajl_gen_double(generator, value.as_double());
        case kNull:
            return yajl_gen_null(generator);
    }
    return yajl_gen_status_ok;
}

std::string write_json_value_(const JsonValue& value, bool beautify) {
    std::string text;
    YajlGenHandle generator;
    yajl_gen_config(generator.get(), yajl_gen_beautify, beautify ? 1 : 0);
    yajl_gen_config(generator.get(), yajl_gen_print_callback, append_generated_text, &text);
    const yajl_gen_status status = generate(generator.get(), value);
    if (status != yajl_gen_status_ok) {
        boost::throw_exception(
            std::runtime_error("Write JSON failed: " + std::to_string(static_cast<int>(status))));
    }
    return text;
}

}  // namespace

std::string write_json_value(const JsonValue& value) {
    return write_json_value_(value, false);
}

std::string wrap_jsonp(const std::string& callback, const std::string& json) {
    return callback + "( " + json + " );";
}

}  // namespace qv::json
