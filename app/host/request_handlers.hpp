#pragma once
// The settings page's two handlers, made for one request each. Both need the
// run's URL token somewhere in the request's URI; without it they log
// "Invalid url token!" and throw qv::NotFound, so the server closes the
// connection without a reply. Only the icon is served without the token.

#include "host/settings_page.hpp"
#include "operations/context.hpp"
#include "operations/setting.hpp"
#include "web/http/http_request.hpp"
#include "web/server/web_reply.hpp"

#include "web/proxy/proxy_setting.hpp"

#include <boost/shared_ptr.hpp>

#include <mutex>
#include <optional>

namespace tevrin::host {

// The proxy setting the settings page shows. An operation holds the database
// for the whole of its exchange with the service, which a silent service or
// proxy stretches to its time limits; the page does not wait for that: while
// the database is busy it shows the setting it read or saved last. Only the
// page saves the setting, so that one is the setting in force.
class ShownProxySetting {
public:
    // Read anew when the database is free.
    qv::web::ProxySetting read(Context& context);
    void saved(const qv::web::ProxySetting& setting);

private:
    std::mutex mutex_;
    std::optional<qv::web::ProxySetting> last_;
};

class request_handler_get {
public:
    // `refused`: the form of this request that was not saved, for the page to
    // say so.
    request_handler_get(Context& context, boost::shared_ptr<config::Setting> settings,
                        ShownProxySetting& shown, std::optional<RefusedForm> refused = {})
        : context_(context),
          settings_(std::move(settings)),
          shown_(shown),
          refused_(std::move(refused)) {}

    // Serves (names compared ignoring case) "favicon.ico", "settings.html" (also
    // for a folder, whose page goes out as HTML), "logo.png" and
    // "speech_bubble.png"; false, with the reply untouched, for any other name.
    bool handle_request(const qv::web::HttpRequest& request, qv::web::WebReply& reply);

private:
    Context& context_;
    boost::shared_ptr<config::Setting> settings_;
    ShownProxySetting& shown_;
    std::optional<RefusedForm> refused_;
};

class request_handler_post {
public:
    request_handler_post(Context& context, ShownProxySetting& shown)
        : context_(context), shown_(shown) {}

    // Saves the proxy form of a POST to "settings.html"; other requests are
    // left alone. The reply is the GET handler's, given the form refused.
    std::optional<RefusedForm> handle_request(const qv::web::HttpRequest& request,
                                              qv::web::WebReply& reply);

    // Stores the form's proxy setting. A form it refuses leaves the stored
    // setting as it was and is returned, for the page that follows to say why.
    std::optional<RefusedForm> save_proxy_settings(const qv::web::HttpRequest& request,
                                                   qv::web::WebReply& reply);

private:
    Context& context_;
    ShownProxySetting& shown_;
};

}  // namespace tevrin::host
