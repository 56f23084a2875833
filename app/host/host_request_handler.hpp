#pragma once
// What both local servers call for every request: the "/api/1" service, then
// the "/api/2" service, then the settings page's handlers. It also turns the
// "/api/2" service's state into the busy and idle signals of the tray window.

#include "api/api_v1.hpp"
#include "api/api_v2.hpp"
#include "host/call_threads.hpp"
#include "host/request_handlers.hpp"
#include "operations/context.hpp"
#include "operations/setting.hpp"
#include "web/server/request_handler.hpp"

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <string>

namespace tevrin::host {

// Sent by the forwarder of a "tevrin:" link with the call it hands over. A
// page cannot send it: browsers let no script set a header whose name begins
// with "Sec-", preflight or not.
inline constexpr char kLinkCallHeader[] = "Sec-Tevrin-Link";
// The share of the local servers' places that links' calls count in, apart
// from every site's (a site is a host name, and no host name has a blank).
inline constexpr char kLinkShare[] = "tevrin links";

class HostRequestHandler : public qv::web::HttpRequestHandler {
public:
    using StateSignal = boost::signals2::signal<void()>;

    explicit HostRequestHandler(const boost::shared_ptr<Context>& context);
    ~HostRequestHandler() override;

    // Called once, before the servers start.
    void set_product_setting(boost::shared_ptr<config::Setting> settings);

    // Requests that no service takes go to the settings page's POST handler
    // and then its GET handler, whatever their method: a saved form is
    // answered with the page rendered anew. Runs on two threads at once.
    bool handle_request(const qv::web::HttpRequest& request, qv::web::WebReply& reply) override;
    // Only the settings form, posted by its own page with the URL token, has a body worth storing.
    bool reads_body(const qv::web::HttpRequest& head) const override;

    // On the I/O thread of whichever server read the request. What never
    // waits is answered there at once: the "status" methods, the settings
    // page and what no one takes. The methods that can wait (for the service,
    // a proxy or the user) and saving the settings form (which waits for the
    // database while an operation holds it) each run on a call thread and
    // answer later; a method stops waiting once its page has gone. A method
    // handed over by a link's forwarder (kLinkCallHeader) runs to its end
    // whatever the forwarder does: nobody else could take the call up. The
    // calls of one site (qv::site_of_caller), and the links' calls, share one
    // share of each server's places. When the server lets no more answers
    // wait, or none more of the call's share, and after stop(), a method is
    // answered {"statusCode":400} at once, logged, and the settings form ends
    // its connection without a reply. A link's call finds no room, too, while
    // as many links' calls run on after their forwarder left as the server
    // lets run; a link's call without room ends its connection without a
    // reply, logged, so that its forwarder can tell that nothing ran.
    void start_request(const qv::web::HttpRequest& request, qv::web::WebReply& reply,
                       qv::web::ReplyChannel& channel) override;

    // The program is ending: waits for the user end unanswered, operations
    // waiting for their turn give it up, and no call starts any more.
    // Callable from any thread.
    void stop();
    // Waits for the running calls, each answered; after stop().
    void join();

    // Busy fires the busy signal, idle the idle signal; both on the thread
    // that runs the method.
    void on_api_state(tevrin_api::v2::ApiServiceState state);

    StateSignal& busy_signal() { return busy_signal_; }
    StateSignal& idle_signal() { return idle_signal_; }
    tevrin_api::v2::ApiServiceImpl& v2_service() { return v2_service_; }

private:
    // handle_request for one call.
    bool handle_call(const qv::web::HttpRequest& request, qv::web::WebReply& reply, Call& call);
    // A method of the local API answered {"statusCode":400} without running,
    // `reason` logged; false for any other request.
    bool refuse(const qv::web::HttpRequest& request, qv::web::WebReply& reply,
                const std::string& reason) const;

    boost::shared_ptr<Context> context_;
    StateSignal busy_signal_;
    StateSignal idle_signal_;
    tevrin_api::v1::ApiServiceImpl v1_service_;
    tevrin_api::v2::ApiServiceImpl v2_service_;
    boost::shared_ptr<config::Setting> settings_;
    ShownProxySetting shown_proxy_;
    boost::signals2::scoped_connection state_connection_;
    // Last: the calls end before anything they use goes.
    CallThreads calls_;
};

}  // namespace tevrin::host
