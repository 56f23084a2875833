#pragma once
// Replays to a server the one value that server asked this computer to keep.

#include "device/property_provider.hpp"

#include <string>

namespace qv::database {
class DatabaseConnection;
}

namespace qv::device::v5 {

// Its name is at once the provider's name, the key of its row in the servers
// table and the key of the one property it reports.
class PersistentPropertyProvider : public PropertyProvider {
public:
    // `database` must outlive the provider.
    explicit PersistentPropertyProvider(qv::database::DatabaseConnection& database);

    std::string name() const override;

    // Keeps `value` for `host` (the host of the service URI), replacing any earlier one.
    void store_value(const std::string& host, const std::string& value);

protected:
    // One item when a value is stored for the host of the builder's server URI,
    // nothing otherwise. Database errors propagate.
    void collect_properties(PropertyBuilder& builder) override;

private:
    qv::database::DatabaseConnection& database_;
};

}  // namespace qv::device::v5
