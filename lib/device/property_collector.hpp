#pragma once
// The registry of property providers and the assembly of a fingerprint from the
// ones a request names.

#include "device/property_item.hpp"
#include "device/property_provider.hpp"

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>

namespace qv::device::v5 {

class PropertyCollector {
public:
    // Registers `provider` under its name; when that name is taken already, the
    // first provider stays and this one is dropped.
    void add_provider(const boost::shared_ptr<PropertyProvider>& provider);

    // The provider registered under `name`, or an empty pointer.
    boost::shared_ptr<PropertyProvider> find_provider(const std::string& name) const;

    // A new root item "windows" holding, in the order of the request's names,
    // the non-empty items of each registered provider named, each item named
    // after the requested name. Unknown names are skipped; a provider that
    // throws is logged and contributes nothing, so this never fails because
    // of a provider.
    PropertyItem collect(const std::string& server_uri, const PropertyRequest& request) const;

private:
    std::map<std::string, boost::shared_ptr<PropertyProvider>> providers_;
};

}  // namespace qv::device::v5
