#pragma once
// The proxy setting as the data store keeps it: under "setting" / "proxy", one
// key node per field with its value as the single child. Nothing stored reads
// as System. A whole setting is read or written holding the connection's mutex,
// so that a thread of its own (the updater's) sees no other thread's half.

#include "database/database_connection.hpp"
#include "web/proxy/proxy_setting.hpp"
#include "web/uri/uri.hpp"

#include <string>

namespace qv::web {

class ProxyDataStoreMapper {
public:
    explicit ProxyDataStoreMapper(qv::database::DatabaseConnection& connection)
        : connection_(&connection) {}

    // A stored type that is not one of the five reads as System. A type that is
    // not a number throws boost::bad_lexical_cast; an enabled type without an
    // address throws qv::NotFound.
    ProxySetting GetProxySetting();

    // Replaces the stored setting in one transaction: when storing fails, the
    // previous setting stays. A type outside the five throws
    // qv::ParameterException before anything changes.
    void SetProxySetting(const ProxySetting& setting);

    // The stored number, or System when none is stored.
    int GetProxyType();
    Uri GetProxyAddress();
    // "" when none is stored.
    std::string GetProxyUsername();
    std::string GetProxyPassword();

private:
    qv::database::DatabaseConnection* connection_;
};

}  // namespace qv::web
