#pragma once
// What both local servers call for every request: the "/api/1" service, then
// the "/api/2" service, then the settings page's handlers. It also turns the
// "/api/2" service's state into the busy and idle signals of the tray window.

#include "api/api_v1.hpp"
#include "api/api_v2.hpp"
#include "operations/context.hpp"
#include "operations/setting.hpp"
#include "web/server/request_handler.hpp"

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

namespace tevrin::host {

class HostRequestHandler : public qv::web::HttpRequestHandler {
public:
    using StateSignal = boost::signals2::signal<void()>;

    explicit HostRequestHandler(const boost::shared_ptr<Context>& context);
    ~HostRequestHandler() override;

    // Called once, before the servers start.
    void set_product_setting(boost::shared_ptr<config::Setting> settings);

    // Runs on the I/O thread of whichever server read the request, so on two
    // threads at once. Requests that no service takes go to the settings
    // page's POST handler and then its GET handler, whatever their method: a
    // saved form is answered with the page rendered anew.
    bool handle_request(const qv::web::HttpRequest& request, qv::web::WebReply& reply) override;

    // Busy fires the busy signal, idle the idle signal; both on the server's
    // thread that runs the method.
    void on_api_state(tevrin_api::v2::ApiServiceState state);

    StateSignal& busy_signal() { return busy_signal_; }
    StateSignal& idle_signal() { return idle_signal_; }
    tevrin_api::v2::ApiServiceImpl& v2_service() { return v2_service_; }

private:
    boost::shared_ptr<Context> context_;
    StateSignal busy_signal_;
    StateSignal idle_signal_;
    tevrin_api::v1::ApiServiceImpl v1_service_;
    tevrin_api::v2::ApiServiceImpl v2_service_;
    boost::shared_ptr<config::Setting> settings_;
    boost::signals2::scoped_connection state_connection_;
};

}  // namespace tevrin::host
