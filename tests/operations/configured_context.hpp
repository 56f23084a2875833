#pragma once
// A context set up as the host service sets up its own: the edition's label and
// version, a data path for the installation id, the credential and the
// service's key. Its stored proxy is "none", so it talks to the simulator
// directly whatever proxy the machine names.

#include "client_api/service_values.hpp"
#include "operations/context.hpp"
#include "proxy_store/proxy_setting_mapper.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include <filesystem>

namespace tevrin::test {

struct ContextOptions {
    bool server_key = true;
    bool data_path = true;
};

inline boost::shared_ptr<Context> make_configured_context(const std::filesystem::path& folder,
                                                          ContextOptions options = {}) {
    namespace service = qv::client_api::service;
    const boost::filesystem::path user = folder.string() + "/user";
    const boost::filesystem::path common = folder.string() + "/common";
    boost::filesystem::create_directories(user);
    boost::filesystem::create_directories(common);
    auto context = boost::make_shared<Context>(user);
    context->set_application_label("MoskelDemo");
    context->set_application_version("1.14.1");
    if (options.data_path) {
        context->set_data_path(common);
    }
    context->set_credential(service::kCredentialPieceA.data(), service::kCredentialPieceB.data(),
                            static_cast<int>(service::kCredentialPieceA.size()),
                            service::kCredentialKey.data(),
                            static_cast<int>(service::kCredentialKey.size()));
    if (options.server_key) {
        context->set_server_key(service::kServerKeyId, service::kServerPublicKey.data(),
                                static_cast<int>(service::kServerPublicKey.size()));
    }
    qv::web::ProxyDataStoreMapper(context->database()).SetProxySetting(qv::web::ProxySetting());
    return context;
}

}  // namespace tevrin::test
