/*
 * Keeps, for each server host, one JSON object in the servers table under the provider's name, and
 * replays its string members in the fingerprint. store_server_properties reads the stored object,
 * merges the new members in and writes the whole object back. collect_properties loads the object
 * for the host of the builder's server URI. Both the stored key and the provider's name come from
 * one helper, so they stay the same text.
 */
#include "client_api/providers/server_properties_provider.hpp"

#include "core/scrambled_strings.hpp"
#include "database/server_table.hpp"
#include "web/uri/uri.hpp"

namespace qv::client_api {

namespace {

std::string server_properties_key() {
    return scrambled_string(ScrambledString::server_properties);
}

}  // namespace

qv::json::JsonMembers load_server_properties(qv::database::DatabaseConnection& database,
                                             const std::string& host) {
    const auto stored = qv::database::server_get_string(database, host, server_properties_key());
    qv::json::JsonValue value;
    // A missing row, text that does not parse, or a value that is not an object, such as an array,
    // all give no members rather than an error.
    if (!stored || !qv::json::parse_json_value(*stored, value) ||
        value.type() != qv::json::kObject) {
        return {};
    }
    return value.as_object();
}

void store_server_properties(qv::database::DatabaseConnection& database, const std::string& host,
                             const qv::json::JsonMembers& members) {
    // Loading first keeps the members that `members` does not name. Because a failed load gives an
    // empty set, malformed stored text is overwritten.
    qv::json::JsonMembers merged = load_server_properties(database, host);
    qv::json::merge_members(merged, members);
    qv::database::server_put_string(database, host, server_properties_key(),
                                    qv::json::write_json_value(merged));
}

ServerPropertyProvider::ServerPropertyProvider(qv::database::DatabaseConnection& database)
    : database_(database) {}

std::string ServerPropertyProvider::name() const {
    return server_properties_key();
}

void ServerPropertyProvider::collect_properties(qv::device::v5::PropertyBuilder& builder) {
    // The item is begun before loading, so a host with nothing stored still gives one empty item.
    builder.begin_item();
    const std::string host = qv::web::Uri(builder.server_uri()).host();
    for (const qv::json::JsonPair& member : load_server_properties(database_, host)) {
        if (member.value.type() == qv::json::kString) {
            builder.add_property(member.key, member.value.as_string());
        }
    }
}

}  // namespace qv::client_api
