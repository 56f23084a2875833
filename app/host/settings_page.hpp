#pragma once
// The proxy settings page: rendered from the stored proxy setting with the
// edition's template, and the proxy setting read back from its posted form.

#include "web/proxy/proxy_setting.hpp"
#include "web/uri/uri_query.hpp"

#include <boost/exception/info.hpp>

#include <optional>
#include <string>

namespace tevrin::host {

// The field of the form a refusal is about: "proxyType", "proxyHost" or
// "proxyPort".
struct tag_form_field;
using FormField = boost::error_info<tag_form_field, std::string>;

// A form that was not saved: the field at fault and what the person sent, so
// that the page can say what was wrong and give back what was typed.
struct RefusedForm {
    std::string field;
    qv::web::QueryParameters posted;
};

class SettingsPage {
public:
    explicit SettingsPage(const qv::web::ProxySetting& setting,
                          std::optional<RefusedForm> refused = std::nullopt)
        : setting_(setting), refused_(std::move(refused)) {}

    // Expands `template_text` (registered once per process under the name
    // "settings"; later texts are ignored). Every value is HTML-escaped, so
    // whatever was stored shows as text and never as markup. A failed expansion
    // returns what was produced. After a refused form, the fields hold what
    // was sent, the field at fault is marked and a line above the form says
    // that nothing was saved and why.
    std::string render(const std::string& template_text) const;

private:
    qv::web::ProxySetting setting_;
    std::optional<RefusedForm> refused_;
};

// "&", "<", ">", '"' and "'" as character references.
std::string html_escape(const std::string& text);

// The fields of a form body: like a query, but "+" stands for a space.
qv::web::QueryParameters parse_form_body(const std::string& body);

// The setting that a posted form asks for; nothing when the form is empty.
// "proxyType" (4 when missing) must be 0 to 4, "proxyHost" a host name or
// address and "proxyPort" empty or a number from 1 to 65535; HTTP, SOCKS4 and
// SOCKS5 need a host. Anything else throws qv::ParameterException carrying
// the field as FormField, before anything is stored.
std::optional<qv::web::ProxySetting> proxy_setting_from_form(const qv::web::QueryParameters& form);

}  // namespace tevrin::host
