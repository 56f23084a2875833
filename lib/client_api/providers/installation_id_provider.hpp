#pragma once
// Reports this installation's identifier in the device fingerprint.

#include "device/property_provider.hpp"

#include <boost/uuid/uuid.hpp>

#include <string>

namespace qv::client_api {

class InstallationIdProvider : public qv::device::v5::PropertyProvider {
public:
    explicit InstallationIdProvider(const boost::uuids::uuid& installation_id);

    std::string name() const override;

protected:
    // One item with the property "uuid": the id in canonical lower-case text.
    void collect_properties(qv::device::v5::PropertyBuilder& builder) override;

private:
    boost::uuids::uuid installation_id_;
};

}  // namespace qv::client_api
