/*
 * Reports this installation's identifier to the device fingerprint as one item holding a single
 * property.
 */
#include "client_api/providers/installation_id_provider.hpp"

#include <boost/uuid/uuid_io.hpp>

namespace qv::client_api {

InstallationIdProvider::InstallationIdProvider(const boost::uuids::uuid& installation_id)
    : installation_id_(installation_id) {}

std::string InstallationIdProvider::name() const {
    return "tevrin_i";
}

void InstallationIdProvider::collect_properties(qv::device::v5::PropertyBuilder& builder) {
    builder.begin_item();
    // The uuid is copied at construction, so every fingerprint reports the same text.
    builder.add_property("uuid", boost::uuids::to_string(installation_id_));
}

}  // namespace qv::client_api
