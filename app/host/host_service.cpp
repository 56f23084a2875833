/*
 * Builds the local API and runs its lifecycle. The constructor makes a Context in the user data
 * folder and configures it from the edition's settings. It then creates one HostRequestHandler,
 * which both a TLS and a plain WebServer dispatch to. stop closes the handler before the servers
 * stop accepting, and join waits for the running calls before ending the servers, so their replies
 * can still go out. running_ lets the destructor stop and join only after start was called.
 */
#include "host/host_service.hpp"

#include "client_api/service_values.hpp"
#include "core/exception.hpp"
#include "core/log.hpp"
#include "database/data_store_values.hpp"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <utility>

namespace tevrin::host {
HostService::HostService(const std::string& application_version,
                         boost::shared_ptr<config::Setting> settings)
    : context_(boost::make_shared<Context>(settings->user_data_path())),
      settings_(std::move(settings)) {
    namespace service = qv::client_api::service;
    context_->set_application_label(settings_->name);
    context_->set_application_version(application_version);
    context_->set_data_path(settings_->common_data_path());
    const std::vector<unsigned char> piece_a = settings_->credential_piece_a();
    const std::vector<unsigned char> piece_b = settings_->credential_piece_b();
    // Both pieces are passed with one length, piece_b's size, so pieces of unequal length are
    // refused before set_credential can read past either one.
    if (piece_a.size() != piece_b.size()) {
        QV_THROW(qv::ParameterException, "the credential pieces differ in length");
    }
    context_->set_credential(piece_b.data(), piece_a.data(), static_cast<int>(piece_b.size()),
                             service::kCredentialKey.data(),
                             static_cast<int>(service::kCredentialKey.size()));
    // A service key that cannot be set is only logged; construction goes on and the servers are
    // still built.
    if (!context_->set_server_key(service::kServerKeyId, service::kServerPublicKey.data(),
                                  static_cast<int>(service::kServerPublicKey.size()))) {
        LogText(qv::kLogError, "The service key could not be read");
    }

    // The handler comes first because each server is given a reference to it; the header declares
    // handler_ before the servers, so the servers are also destroyed first.
    handler_ = std::make_unique<HostRequestHandler>(context_);
    handler_->set_product_setting(settings_);
    tls_server_ =
        std::make_unique<qv::web::WebServer>(*handler_, true, settings_->tls_server_ports());
    plain_server_ =
        std::make_unique<qv::web::WebServer>(*handler_, false, settings_->plain_server_ports());

    // The lock is released when the constructor returns, after the single store.
    const Context::DatabaseLock lock = context_->lock_database();
    qv::database::StoreBoolValue(context_->database(), "enable_proximity", true);
}

HostService::~HostService() {
    if (running_) {
        stop();
        join();
    }
}

void HostService::start() {
    // Marked first: a server that failed to start still needs its join.
    running_ = true;
    tls_server_->initialize();
    tls_server_->start_threads();
    plain_server_->initialize();
    plain_server_->start_threads();
}

void HostService::stop() {
    // The handler closes first, so a call that arrives before the servers stop accepting is
    // refused rather than started.
    handler_->stop();
    tls_server_->stop_accepting();
    plain_server_->stop_accepting();
}

// The calls still running are answered while the servers still deliver their
// replies; then the servers end, before the context goes.
void HostService::join() {
    handler_->join();
    tls_server_->stop();
    plain_server_->stop();
    tls_server_->join();
    plain_server_->join();
    // Cleared only once both server threads are joined, so the destructor does nothing more after
    // an explicit stop and join.
    running_ = false;
}

qv::database::DatabaseConnection& HostService::database() {
    return context_->database();
}

Context::DatabaseLock HostService::lock_database() {
    return context_->lock_database();
}

qv::tevrin_instance& HostService::instance() {
    return context_->instance();
}

// The plain server's port is known only after start has bound it.
std::string HostService::settings_page_url() const {
    return (boost::format("http://localhost:%1%/%2%/") % plain_server_->port() %
            context_->instance().url_token())
        .str();
}

boost::signals2::connection HostService::connect_busy(const boost::function<void()>& slot) {
    return handler_->busy_signal().connect(slot);
}

boost::signals2::connection HostService::connect_idle(const boost::function<void()>& slot) {
    return handler_->idle_signal().connect(slot);
}

void HostService::set_user_wait_limit(std::chrono::milliseconds limit) {
    handler_->v2_service().set_user_wait_limit(limit);
}

}  // namespace tevrin::host
