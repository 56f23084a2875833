/*
 * Stores one text value per server host in the servers table and, on collection, reports it back
 * as a single item for the host of the builder's URI. The provider's name is the key both for
 * storing and for reporting.
 */
#include "device/persistent_property_provider.hpp"

#include "core/scrambled_strings.hpp"
#include "database/server_table.hpp"
#include "web/uri/uri.hpp"

namespace qv::device::v5 {

PersistentPropertyProvider::PersistentPropertyProvider(qv::database::DatabaseConnection& database)
    : database_(database) {}

std::string PersistentPropertyProvider::name() const {
    return scrambled_string(ScrambledString::persistent_provider);
}

void PersistentPropertyProvider::store_value(const std::string& host, const std::string& value) {
    qv::database::server_put_string(database_, host, name(), value);
}

void PersistentPropertyProvider::collect_properties(PropertyBuilder& builder) {
    const std::string key = name();
    // Lookup goes by host alone, so URIs that differ only in path share one stored value.
    const std::string host = qv::web::Uri(builder.server_uri()).host();
    if (const auto value = qv::database::server_get_string(database_, host, key)) {
        builder.begin_item();
        builder.add_property(key, *value);
    }
}

}  // namespace qv::device::v5
