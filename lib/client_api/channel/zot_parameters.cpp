/*
 * Splits the channel's field text into key/value pairs once, at construction. Lookups then search
 * those pairs in order, so the first pair of a key wins.
 */
#include "client_api/channel/zot_parameters.hpp"

#include "core/exception.hpp"

#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <stdexcept>

namespace qv::client_api {

ZotParameters::ZotParameters(std::string_view text) {
    // Runs while start <= size, so "a:1;" yields "a:1" and a final empty field, and empty text
    // yields one empty field; an empty field has no colon and adds no pair.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view field = text.substr(start, end - start);
        std::size_t colon = field.find(':');
        if (colon != std::string_view::npos) {
            // The key keeps its colon, so "sid:1:2" stores "sid:" and "1:2".
            pairs_.emplace_back(field.substr(0, colon + 1), field.substr(colon + 1));
        }
        start = end + 1;
    }
}

const std::string* ZotParameters::find(std::string_view name) const {
    for (const auto& [key, value] : pairs_) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

const std::string& ZotParameters::get_value(const char* name) const {
    if (const std::string* value = find(name)) {
        return *value;
    }
    // The fixed text, and which key was missing beside it.
    BOOST_THROW_EXCEPTION(boost::enable_error_info(std::invalid_argument("Value not found."))
                          << ErrorMessage(name));
}

}  // namespace qv::client_api
