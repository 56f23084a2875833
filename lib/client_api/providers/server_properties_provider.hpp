#pragma once
// Properties a server asked this computer to keep for it, stored per server host
// as one JSON object and replayed to the same server in the fingerprint.

#include "device/property_provider.hpp"
#include "json/json_value.hpp"

#include <string>

namespace qv::database {
class DatabaseConnection;
}

namespace qv::client_api {

// The members stored for `host`, in order; empty when nothing is stored or the
// stored text is not a JSON object. Database errors propagate.
qv::json::JsonMembers load_server_properties(qv::database::DatabaseConnection& database,
                                             const std::string& host);

// Merges `members` into those stored for `host`: a new member replaces every
// stored one of its key and goes to the end. Stored text that is not a JSON
// object is replaced.
void store_server_properties(qv::database::DatabaseConnection& database, const std::string& host,
                             const qv::json::JsonMembers& members);

// Its name is also the key of the stored object in the servers table.
class ServerPropertyProvider : public qv::device::v5::PropertyProvider {
public:
    // `database` must outlive the provider.
    explicit ServerPropertyProvider(qv::database::DatabaseConnection& database);

    std::string name() const override;

protected:
    // Always one item: the string members stored for the host of the builder's
    // server URI, in stored order; members of other kinds are left out.
    void collect_properties(qv::device::v5::PropertyBuilder& builder) override;

private:
    qv::database::DatabaseConnection& database_;
};

}  // namespace qv::client_api
