#pragma once
// How the application runs the local API: the shared context built from the
// edition's settings, one request handler, and the two loopback servers (one
// with TLS, one without) that share it.
//
// Order of use: construct, connect the busy and idle slots, start, stop, join,
// destroy. stop may be called from any thread; the destructor stops and joins
// servers that are still running.

#include "host/host_request_handler.hpp"
#include "operations/context.hpp"
#include "operations/setting.hpp"
#include "web/server/web_server.hpp"

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace tevrin::host {

class HostService : private boost::noncopyable {
public:
    // Builds the context in the user data folder (database, identity, data path
    // for the installation id, credential, service key), the handler and both
    // servers, and stores "enable_proximity" true. No thread starts here.
    HostService(const std::string& application_version,
                boost::shared_ptr<config::Setting> settings);
    ~HostService();

    // The TLS server, then the plain one: each binds 127.0.0.1 on the first
    // free port of its list (qv::web::PortException when none is) and starts
    // its I/O thread.
    void start();
    // Refuses new connections and ends the waits for the user; the servers go
    // on delivering the answers of the calls still running.
    void stop();
    // After stop(): waits for the running calls (each answered), then ends the
    // servers and waits for their threads.
    void join();

    qv::database::DatabaseConnection& database();
    // Hold it around every use of database() (the update check's proxy read).
    Context::DatabaseLock lock_database();
    qv::tevrin_instance& instance();

    // "http://localhost:<plain port>/<url token>/", once started.
    std::string settings_page_url() const;
    unsigned short plain_port() const { return plain_server_->port(); }
    unsigned short tls_port() const { return tls_server_->port(); }

    // Slots run on the thread whose "/api/2" method starts or ends.
    boost::signals2::connection connect_busy(const boost::function<void()>& slot);
    boost::signals2::connection connect_idle(const boost::function<void()>& slot);

    // Shortens the waits for the user's answer; tests only, before start.
    void set_user_wait_limit(std::chrono::milliseconds limit);

private:
    boost::shared_ptr<Context> context_;
    std::unique_ptr<HostRequestHandler> handler_;
    std::unique_ptr<qv::web::WebServer> tls_server_;
    std::unique_ptr<qv::web::WebServer> plain_server_;
    boost::shared_ptr<config::Setting> settings_;
    bool running_ = false;
};

}  // namespace tevrin::host
