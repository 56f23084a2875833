/*
 * Implements the settings page's GET and POST handlers and the cache of the proxy setting they
 * show. A POST to settings.html parses the form, then either stores the setting under the database
 * lock and records it in ShownProxySetting, or hands back the refused form. The GET handler then
 * renders the page from ShownProxySetting::read, which shows the last known setting rather than
 * waiting on a database that an operation holds.
 */
#include "host/request_handlers.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "host/settings_page.hpp"
#include "proxy_store/proxy_setting_mapper.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/current_function.hpp>
#include <boost/exception/get_error_info.hpp>

#include <optional>

namespace tevrin::host {
namespace {

// A substring search over the whole URI text; a miss throws NotFound, tagged with the calling
// handler's function name.
void check_url_token(Context& context, const qv::web::HttpRequest& request, const char* handler) {
    if (request.uri().text().find(context.instance().url_token()) == std::string::npos) {
        LogText(qv::kLogInfo, "Invalid url token!");
        qv::detail::throw_with(qv::NotFound(), handler);
    }
}

qv::web::SharedBuffer resource(const unsigned char* data, int size) {
    return qv::web::SharedBuffer(reinterpret_cast<const char*>(data),
                                 static_cast<std::size_t>(size));
}

}  // namespace

qv::web::ProxySetting ShownProxySetting::read(Context& context) {
    // try_to_lock, so that an operation holding the database never makes the page block while a
    // setting is remembered.
    Context::DatabaseLock lock(context.database().mutex(), boost::try_to_lock);
    if (!lock.owns_lock()) {
        {
            // mutex_ guards only last_ and is let go before any wait on the database, so no reader
            // holds it while blocking.
            const std::lock_guard<std::mutex> last(mutex_);
            if (last_) {
                return *last_;
            }
        }
        // With nothing remembered yet, this blocks until the database is free.
        lock.lock();  // nothing read yet: only the database can tell
    }
    const qv::web::ProxySetting setting =
        qv::web::ProxyDataStoreMapper(context.database()).GetProxySetting();
    // Every fresh read refreshes the cache, so a later read on a busy database shows it.
    saved(setting);
    return setting;
}

void ShownProxySetting::saved(const qv::web::ProxySetting& setting) {
    const std::lock_guard<std::mutex> last(mutex_);
    last_ = setting;
}

bool request_handler_get::handle_request(const qv::web::HttpRequest& request,
                                         qv::web::WebReply& reply) {
    using boost::algorithm::iequals;
    // The favicon is matched before the token check, so it is the only file served without the
    // token.
    std::string name = qv::web::get_filename(request.uri());
    if (iequals(name, "favicon.ico")) {
        reply.set_content(resource(settings_->favicon_data(), settings_->favicon_size()));
        return true;
    }
    check_url_token(context_, request, BOOST_CURRENT_FUNCTION);
    // A folder URI has an empty file name; it becomes settings.html, and the reply's URI is
    // extended to match.
    if (name.empty()) {
        name = "settings.html";
        reply.set_uri(qv::web::append_path(request.uri(), name));
    }
    if (iequals(name, "settings.html")) {
        // refused_ is the form that a POST in this same request did not save, so the page can show
        // what was posted.
        const qv::web::ProxySetting setting = shown_.read(context_);
        reply.set_content(qv::web::SharedBuffer(
            SettingsPage(setting, refused_)
                .render(
                    std::string(settings_->settings_template_data(),
                                static_cast<std::size_t>(settings_->settings_template_size())))));
        return true;
    }
    if (iequals(name, "logo.png")) {
        reply.set_content(resource(settings_->logo_data(), settings_->logo_size()));
        return true;
    }
    if (iequals(name, "speech_bubble.png")) {
        reply.set_content(
            resource(settings_->speech_bubble_data(), settings_->speech_bubble_size()));
        return true;
    }
    return false;
}

std::optional<RefusedForm> request_handler_post::handle_request(const qv::web::HttpRequest& request,
                                                                qv::web::WebReply& reply) {
    // Other methods return at once, without a token check, leaving the request to the GET handler.
    if (!boost::algorithm::iequals(request.method(), "post")) {
        return std::nullopt;
    }
    check_url_token(context_, request, BOOST_CURRENT_FUNCTION);
    // A POST with the token to any other name stores nothing and falls through to the GET handler.
    if (boost::algorithm::iequals(qv::web::get_filename(request.uri()), "settings.html")) {
        return save_proxy_settings(request, reply);
    }
    return std::nullopt;
}

std::optional<RefusedForm> request_handler_post::save_proxy_settings(
    const qv::web::HttpRequest& request, qv::web::WebReply&) {
    const qv::web::QueryParameters form = parse_form_body(request.content());
    std::optional<qv::web::ProxySetting> setting;
    try {
        setting = proxy_setting_from_form(form);
    } catch (const qv::ParameterException& error) {
        LogFormat(qv::kLogWarning, "Proxy settings refused: %s", qv::describe_current_exception());
        // Without a FormField tag the refusal is put on proxyType, which gives the page the type
        // message.
        const std::string* field = boost::get_error_info<FormField>(error);
        return RefusedForm{field != nullptr ? *field : "proxyType", form};
    }
    // An empty body gives no setting: nothing is stored, and the page shows the current setting.
    if (!setting) {
        return std::nullopt;
    }
    // This waits for any running operation to release the database; the cache is updated
    // afterwards so busy reads show the new value.
    const Context::DatabaseLock lock = context_.lock_database();
    qv::web::ProxyDataStoreMapper(context_.database()).SetProxySetting(*setting);
    shown_.saved(*setting);
    return std::nullopt;
}

}  // namespace tevrin::host
