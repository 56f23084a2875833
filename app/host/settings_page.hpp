#pragma once
// The proxy settings page: rendered from the stored proxy setting with the
// edition's template, and the proxy setting read back from its posted form.

#include "web/proxy/proxy_setting.hpp"
#include "web/uri/uri_query.hpp"

#include <optional>
#include <string>

namespace tevrin::host {

class SettingsPage {
public:
    explicit SettingsPage(const qv::web::ProxySetting& setting) : setting_(setting) {}

    // Expands `template_text` (registered once per process under the name
    // "settings"; later texts are ignored). Every value is HTML-escaped, so
    // whatever was stored shows as text and never as markup. A failed expansion
    // returns what was produced.
    std::string render(const std::string& template_text) const;

private:
    qv::web::ProxySetting setting_;
};

// "&", "<", ">", '"' and "'" as character references.
std::string html_escape(const std::string& text);

// The fields of a form body: like a query, but "+" stands for a space.
qv::web::QueryParameters parse_form_body(const std::string& body);

// The setting that a posted form asks for; nothing when the form is empty.
// "proxyType" (4 when missing) must be 0 to 4, "proxyHost" a host name or
// address and "proxyPort" digits; HTTP, SOCKS4 and SOCKS5 need a host. Anything
// else throws qv::ParameterException naming the field, before anything is
// stored.
std::optional<qv::web::ProxySetting> proxy_setting_from_form(const qv::web::QueryParameters& form);

}  // namespace tevrin::host
