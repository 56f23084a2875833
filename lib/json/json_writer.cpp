/*
 * Writes a JsonValue as text by walking it recursively and feeding yajl's generator, whose print
 * callback appends each chunk into a GeneratedText. The walk stops at the first status that is not
 * ok and passes it back up. Once generation returns, an exception stored by the callback is
 * rethrown first; a failed status then becomes std::runtime_error. Otherwise the collected text is
 * returned.
 */
#include "json/json_value.hpp"

#include <yajl/yajl_gen.h>
#include <boost/current_function.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace qv::json {
namespace {

// The generator refuses to open a container at its maximum depth.
static_assert(kMaximumNesting == YAJL_MAX_DEPTH - 1);

// What the generator has printed so far. The print callback runs inside yajl's C
// code, which an exception must not unwind: a failure to grow the text is kept
// here and rethrown once the generator has returned.
struct GeneratedText {
    std::string text;
    // Holds the first exception from appending; once it is set, later chunks are ignored.
    std::exception_ptr failure;
};

void append_generated_text(void* context, const char* text, std::size_t length) {
    GeneratedText& generated = *static_cast<GeneratedText*>(context);
    if (generated.failure) {
        return;
    }
    try {
        generated.text.append(text, length);
    } catch (...) {
        generated.failure = std::current_exception();
    }
}

// Owns one yajl generator.
class YajlGenHandle {
public:
    // Passing nullptr selects yajl's default allocation functions. A null handle is reported as
    // std::bad_alloc with the throwing function attached.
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

// Recursion depth follows the value's nesting. Past the generator's limit, the open call returns
// an error status that ends the walk.
yajl_gen_status generate(yajl_gen generator, const JsonValue& value) {
    yajl_gen_status status = yajl_gen_status_ok;
    switch (value.type()) {
        case kObject:
            status = yajl_gen_map_open(generator);
            for (const JsonPair& member : value.as_object()) {
                // Each call is made only while the status is ok. After a failure, the loop still
                // visits the remaining members but generates nothing.
                if (status == yajl_gen_status_ok) {
                    status = generate_string(generator, member.key);
                }
                if (status == yajl_gen_status_ok) {
                    status = generate(generator, member.value);
                }
            }
            // The container is closed only if everything inside succeeded; otherwise the first
            // failing status is returned unchanged.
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
            // A non-finite double is refused by the generator with the status the header lists as
            // 5.
            return yajl_gen_double(generator, value.as_double());
        case kNull:
            return yajl_gen_null(generator);
    }
    // Reached only if type() yields a number outside the listed kinds.
    return yajl_gen_status_ok;
}

std::string write_json_value_(const JsonValue& value, bool beautify) {
    GeneratedText generated;
    YajlGenHandle generator;
    // With beautify off, tokens are printed without any white space between them.
    yajl_gen_config(generator.get(), yajl_gen_beautify, beautify ? 1 : 0);
    yajl_gen_config(generator.get(), yajl_gen_print_callback, append_generated_text, &generated);
    const yajl_gen_status status = generate(generator.get(), value);
    // Checked before the status, because a failed append leaves the status ok while the text is
    // incomplete.
    if (generated.failure) {
        std::rethrow_exception(generated.failure);
    }
    if (status != yajl_gen_status_ok) {
        boost::throw_exception(
            std::runtime_error("Write JSON failed: " + std::to_string(static_cast<int>(status))));
    }
    return std::move(generated.text);
}

}  // namespace

std::string write_json_value(const JsonValue& value) {
    return write_json_value_(value, false);
}

// For example, callback "cb" and json {"a":1} give cb( {"a":1} ); with single spaces inside the
// parentheses. The callback name is used exactly as given.
std::string wrap_jsonp(const std::string& callback, const std::string& json) {
    return callback + "( " + json + " );";
}

}  // namespace qv::json
