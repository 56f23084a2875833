#pragma once
// What the service client needs from its owner, kept small for tests: a real
// encrypted database in a scratch folder, the providers the service's
// challenge names, the application identity and one authenticator per server,
// lent out and taken back as the agent's own context does.

#include "client_api/authenticator/authenticator_context.hpp"
#include "client_api/authenticator/zot_authenticator.hpp"
#include "client_api/providers/installation_id_provider.hpp"
#include "client_api/providers/pki_handler.hpp"
#include "client_api/providers/pki_provider.hpp"
#include "client_api/providers/server_properties_provider.hpp"
#include "client_api/service_values.hpp"
#include "client_api/tevrin_instance.hpp"
#include "crypto/rsa.hpp"
#include "database/database_connection.hpp"
#include "database/database_schema.hpp"
#include "database/server_table.hpp"
#include "database/sqlite3pp.hpp"
#include "device/persistent_property_provider.hpp"
#include "device/property_collector.hpp"
#include "proxy_store/proxy_setting_mapper.hpp"
#include "support/scratch_directory.hpp"

#include <boost/make_shared.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>

#include <functional>
#include <map>
#include <string>

namespace qv::test {

class ServiceTestContext : public client_api::AuthenticatorContext {
public:
    ServiceTestContext()
        : connection_(&sqlite_, scratch_.path().string()),
          instance_("url-token"),
          installation_id_(boost::uuids::random_generator()()),
          server_key_(boost::make_shared<crypto::RsaPublicKey>(
              client_api::service::kServerPublicKey.data(),
              static_cast<int>(client_api::service::kServerPublicKey.size()))),
          pki_handler_(boost::make_shared<client_api::PkiHandler>(connection_)) {
        database::DatabaseSchema(connection_).EnsureSchema();
        database::server_create_table(connection_);
        // Straight to the simulator, whatever proxy the machine's settings name.
        web::ProxyDataStoreMapper(connection_).SetProxySetting(web::ProxySetting());
        instance_.set_application_label("MoskelDemo");
        instance_.set_application_version("1.14.1");
        instance_.set_credential(credential());
        collector_.add_provider(
            boost::make_shared<client_api::ServerPropertyProvider>(connection_));
        collector_.add_provider(
            boost::make_shared<client_api::InstallationIdProvider>(installation_id_));
        collector_.add_provider(boost::make_shared<client_api::PkiProvider>(connection_));
        collector_.add_provider(
            boost::make_shared<device::v5::PersistentPropertyProvider>(connection_));
    }

    bool has_server_key() override { return has_server_key_; }

    boost::shared_ptr<client_api::Authenticator> aquire_authenticator(
        const web::Uri& server) override {
        boost::uuids::uuid device_id = installation_id_;
        if (auto stored = database::server_get_string(connection_, server.host(), "device_id")) {
            device_id = boost::uuids::string_generator()(*stored);
        }
        auto found = authenticators_.find(server.text());
        if (found == authenticators_.end()) {
            return boost::make_shared<client_api::ZotAuthenticator>(
                connection_, server, device_id, collector_, client_api::service::kServerKeyId,
                server_key_, pki_handler_, clock_);
        }
        boost::shared_ptr<client_api::Authenticator> authenticator = found->second;
        authenticators_.erase(found);
        authenticator->set_device_id(device_id);
        return authenticator;
    }

    void save_authenticator(const web::Uri& server,
                            boost::shared_ptr<client_api::Authenticator> authenticator) override {
        authenticators_[server.text()] = std::move(authenticator);
    }

    boost::shared_ptr<web::HttpRequest> make_http_request(const web::Uri& uri) override {
        ++requests_made_;
        if (before_request_) {
            before_request_(requests_made_);
        }
        return instance_.make_http_request(uri);
    }

    void set_has_server_key(bool has) { has_server_key_ = has; }
    // Called with the request's number (from 1) before each request is made.
    void set_before_request(std::function<void(int)> call) { before_request_ = std::move(call); }
    // The clock of the authenticators made from now on.
    void set_clock(client_api::ZotAuthenticator::Clock clock) { clock_ = std::move(clock); }
    // The next exchange with any server starts a new channel.
    void forget_authenticators() { authenticators_.clear(); }
    bool holds_authenticator(const web::Uri& server) const {
        return authenticators_.count(server.text()) != 0;
    }
    database::DatabaseConnection& database() { return connection_; }
    device::v5::PropertyCollector& collector() { return collector_; }
    client_api::PkiHandler& pki_handler() { return *pki_handler_; }
    const boost::uuids::uuid& installation_id() const { return installation_id_; }
    const ScratchDirectory& folder() const { return scratch_; }

private:
    // Both pieces XOR a key that runs forward, backward, forward... over them.
    static std::string credential() {
        using client_api::service::kCredentialKey;
        using client_api::service::kCredentialPieceA;
        using client_api::service::kCredentialPieceB;
        std::string bytes;
        for (std::size_t i = 0; i < kCredentialPieceA.size(); ++i) {
            const std::size_t d = i % kCredentialKey.size();
            const bool forward = (i / kCredentialKey.size()) % 2 == 0;
            const unsigned char key =
                forward ? kCredentialKey[d] : kCredentialKey[kCredentialKey.size() - 1 - d];
            bytes.push_back(static_cast<char>(kCredentialPieceA[i] ^ kCredentialPieceB[i] ^ key));
        }
        return bytes;
    }

    ScratchDirectory scratch_;
    sqlite3pp::database sqlite_;
    database::DatabaseConnection connection_;
    tevrin_instance instance_;
    boost::uuids::uuid installation_id_;
    boost::shared_ptr<const crypto::RsaPublicKey> server_key_;
    boost::shared_ptr<client_api::PkiHandler> pki_handler_;
    device::v5::PropertyCollector collector_;
    std::map<std::string, boost::shared_ptr<client_api::Authenticator>> authenticators_;
    client_api::ZotAuthenticator::Clock clock_ = client_api::system_clock_seconds;
    bool has_server_key_ = true;
    int requests_made_ = 0;
    std::function<void(int)> before_request_;
};

}  // namespace qv::test
