/*
 * Maps a ProxySetting to key nodes under setting/proxy, one per field, and back. GetProxySetting
 * reads the type first and fetches address and credentials only for a known, non-System type.
 * SetProxySetting checks the type, builds the field entities, then clears the proxy node and
 * writes them in one transaction. Both hold the connection's recursive mutex for the whole
 * exchange, so the per-field getters, which each read one value, run inside it.
 */
#include "proxy_store/proxy_setting_mapper.hpp"

#include "core/log.hpp"
#include "database/data_store.hpp"
#include "database/data_store_values.hpp"
#include "database/errors.hpp"

#include <boost/lexical_cast.hpp>
#include <boost/thread/lock_types.hpp>

#include <optional>
#include <vector>

namespace qv::web {

namespace {

using qv::database::Entity;
using qv::database::Path;

const Path kProxyPath = {"setting", "proxy"};

// Copies the base path and appends one key; for example, "type" gives {"setting", "proxy",
// "type"}.
Path field_path(const char* field) {
    Path path = kProxyPath;
    path.push_back(field);
    return path;
}

// The key node `field` under the proxy node, with `value` as its child.
Entity field_entity(const char* field, const std::string& value) {
    return Entity(qv::database::make_entity_chain(field_path(field)), value);
}

using ConnectionLock = boost::unique_lock<boost::recursive_mutex>;

bool is_known_type(int type) {
    // Relies on the enum values running contiguously from None up to System; any stored number
    // outside that range counts as unknown.
    return type >= ProxySetting::None && type <= ProxySetting::System;
}

}  // namespace

ProxySetting ProxyDataStoreMapper::GetProxySetting() {
    // Held across every read below, so a concurrent SetProxySetting cannot be seen half-written.
    const ConnectionLock lock(connection_->mutex());
    const int type = GetProxyType();
    if (type == ProxySetting::None) {
        return ProxySetting();
    }
    if (!is_known_type(type) || type == ProxySetting::System) {
        // A number this build does not know reads as if nothing were stored.
        return ProxySetting(ProxySetting::System, Uri(), std::string(), std::string());
    }
    const std::string password = GetProxyPassword();
    const std::string username = GetProxyUsername();
    return ProxySetting(static_cast<ProxySetting::Type>(type), GetProxyAddress(), username,
                        password);
}

void ProxyDataStoreMapper::SetProxySetting(const ProxySetting& setting) {
    // Checked before locking or touching the store, so a bad type leaves the stored setting as it
    // is.
    if (!is_known_type(setting.type())) {
        QV_THROW(qv::ParameterException,
                 qv::FormatString("unknown proxy type %s", static_cast<int>(setting.type())));
    }
    const ConnectionLock lock(connection_->mutex());
    std::vector<Entity> fields;
    // System writes no fields: the delete below leaves the node empty, and an absent type reads
    // back as System.
    if (setting.type() != ProxySetting::System) {
        fields.push_back(field_entity("type", std::to_string(setting.type())));
        if (setting.is_enabled()) {
            fields.push_back(field_entity("address", setting.address().text()));
        }
        if (!setting.username().empty()) {
            fields.push_back(field_entity("username", setting.username()));
        }
        if (!setting.password().empty()) {
            fields.push_back(field_entity("password", setting.password()));
        }
    }

    qv::database::DataStore store(*connection_);
    sqlite3pp::transaction transaction(*connection_->get());
    // Clears every old field first, so a field left out now (say, an empty password) does not
    // survive from the previous setting.
    store.Delete(kProxyPath);
    for (const Entity& field : fields) {
        store.AddOrUpdate(field);
    }
    const int committed = transaction.commit();
    qv::database::check_sqlite<qv::database::SqlQueryException>(
        committed, connection_->get()->handle(), "COMMIT",
        qv::ErrorMessage(std::to_string(committed)));
}

int ProxyDataStoreMapper::GetProxyType() {
    const std::optional<std::string> type =
        qv::database::GetValue(*connection_, field_path("type"));
    return type ? boost::lexical_cast<int>(*type) : ProxySetting::System;
}

Uri ProxyDataStoreMapper::GetProxyAddress() {
    const std::optional<std::string> address =
        qv::database::GetValue(*connection_, field_path("address"));
    if (!address) {
        QV_THROW(qv::NotFound, "address");
    }
    return make_address_uri(*address);
}

std::string ProxyDataStoreMapper::GetProxyUsername() {
    return qv::database::GetValue(*connection_, field_path("username")).value_or(std::string());
}

std::string ProxyDataStoreMapper::GetProxyPassword() {
    return qv::database::GetValue(*connection_, field_path("password")).value_or(std::string());
}

}  // namespace qv::web
