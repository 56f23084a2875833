#include "client_api/providers/pki_handler.hpp"

#include "core/encoding.hpp"
#include "core/exception.hpp"

#include <boost/make_shared.hpp>

namespace qv::client_api {

std::string decode_pki_value(const std::string& value) {
    // Cutting the two enclosing characters off a shorter value would silently
    // give an empty payload instead of reporting the malformed item.
    if (value.size() < 2) {
        QV_THROW(qv::ParseException, "PKI value without its enclosing characters");
    }
    return base64_decode(value.substr(1, value.size() - 2));
}

PkiHandler::PkiHandler(qv::database::DatabaseConnection&) {}

void PkiHandler::set_pki_bytes(const std::string& bytes) {
    if (!bytes.empty()) {
        pki_bytes_ = boost::make_shared<const std::string>(bytes);
    }
}

}  // namespace qv::client_api
