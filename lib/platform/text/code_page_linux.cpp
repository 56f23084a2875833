/*
 * Works out a code page, either from the TEVRIN_CODE_PAGE override, which must parse as a whole
 * number in range, or from the first non-empty locale variable, whose language and territory alone
 * pick the result.
 */
#include "platform/text/code_page.hpp"

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qv::platform {
namespace {

constexpr unsigned kWesternEuropean = 1252;
// Code pages are numbered in 16 bits.
constexpr unsigned kLargestCodePage = 65535;

// An empty variable is treated like an unset one, so an empty LC_ALL falls through to LC_MESSAGES.
const char* non_empty_variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

unsigned code_page_of_locale(std::string_view locale) {
    // "language_TERRITORY" before any ".codeset" or "@modifier".
    const std::string_view name = locale.substr(0, locale.find_first_of(".@"));
    if (name == "zh_CN" || name == "zh_SG") {
        return 936;
    }
    if (name == "zh_TW" || name == "zh_HK" || name == "zh_MO") {
        return 950;
    }
    return kWesternEuropean;
}

unsigned ansi_code_page() {
    // A variable that is set but empty still comes here and throws, because from_chars finds no
    // digits.
    if (const char* forced = std::getenv("TEVRIN_CODE_PAGE")) {
        const std::string_view text(forced);
        unsigned value = 0;
        // from_chars accepts no sign or leading space, so "+936" and " 936" throw. "936x" fails
        // the end check, "0" fails the zero check, and "70000" is above the limit.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size() || value == 0 ||
            value > kLargestCodePage) {
            throw std::invalid_argument(
                "TEVRIN_CODE_PAGE must be a code page number (936, 950, "
                "1252, ...), not \"" +
                std::string(text) + "\"");
        }
        return value;
    }
    // LC_ALL comes first and LANG last.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* locale = non_empty_variable(variable)) {
            return code_page_of_locale(locale);
        }
    }
    return kWesternEuropean;
}

}  // namespace qv::platform
