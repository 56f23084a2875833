/*
 * Turns proxy settings into the settings page, and posted form bodies into proxy settings.
 * proxy_setting_from_form checks the type, host and port, and tags each refusal with the form
 * field at fault through FormField. SettingsPage::render uses that field to refill the form from
 * what was posted, mark the bad input and choose the refusal message. The page is expanded with
 * ctemplate from the template text, which render loads under one fixed name on each call. Every
 * value put into the page is HTML-escaped first.
 */
#include "host/settings_page.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"
#include "operations/labels.hpp"

#include <ctemplate/template.h>
#include <boost/lexical_cast.hpp>

#include <stdexcept>

namespace tevrin::host {
namespace {

constexpr const char* kTemplateName = "settings";

// One option of the page's proxy type list: a localized name is looked up with format_label, any
// other is shown as written.
struct ProxyTypeRow {
    const char* name;
    bool localized;  // the name is a label key
    qv::web::ProxySetting::Type type;
};

// The row order is the option order on the page; each row's type is the value the form posts back
// as proxyType.
constexpr ProxyTypeRow kProxyTypeRows[] = {
    {"settinghtml.default", true, qv::web::ProxySetting::System},
    {"No proxy", false, qv::web::ProxySetting::None},
    {"HTTP", false, qv::web::ProxySetting::Http},
    {"Socks4", false, qv::web::ProxySetting::Socks4},
    {"Socks5", false, qv::web::ProxySetting::Socks5},
};

// Marker and label key, in the order the page fills them.
constexpr std::pair<const char*, const char*> kLabelMarkers[] = {
    {"TITLE", "settinghtml.title"},
    {"HOST_LABLE", "settinghtml.host_lable"},
    {"PORT_LABLE", "settinghtml.port_lable"},
    {"USERNAME_LABLE", "settinghtml.username_lable"},
    {"PASSWORD_LABLE", "settinghtml.password_lable"},
    {"SAVESETTING_BUTTON", "settinghtml.savesetting_button"},
    {"TEXT_BODY", "settinghtml.text_body"},
};

void set_text(ctemplate::TemplateDictionary& dictionary, const char* marker,
              const std::string& text) {
    dictionary.SetValue(marker, html_escape(text));
}

// A missing proxyType means System. Text that is not an integer, or lies outside None to System,
// is refused and tagged proxyType; for example "abc" fails try_lexical_convert and throws.
int read_proxy_type(const qv::web::QueryParameters& form) {
    const std::string* text = form.find("proxyType");
    if (text == nullptr) {
        return qv::web::ProxySetting::System;
    }
    int type = -1;
    if (!boost::conversion::try_lexical_convert(*text, type) ||
        type < qv::web::ProxySetting::None || type > qv::web::ProxySetting::System) {
        QV_THROW_WITH(qv::ParameterException,
                      qv::ErrorMessage("proxyType is not one of 0 to 4: " + *text),
                      FormField("proxyType"));
    }
    return type;
}

}  // namespace

// Escapes the five characters special in HTML text and quoted attributes; for example "a<b"
// becomes "a&lt;b". The reserve is only a lower bound, since each replacement grows the string.
std::string html_escape(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

qv::web::QueryParameters parse_form_body(const std::string& body) {
    // A literal "+" arrives as "%2B", so every "+" left is an encoded space;
    // in a query it would be a plus sign, hence this is for form bodies only.
    std::string text = body;
    for (char& c : text) {
        if (c == '+') {
            c = ' ';
        }
    }
    return qv::web::QueryParameters(text);
}

std::optional<qv::web::ProxySetting> proxy_setting_from_form(const qv::web::QueryParameters& form) {
    // A body with no pairs yields nullopt, which the caller takes as nothing to save.
    if (form.pairs().empty()) {
        return std::nullopt;
    }
    const int type = read_proxy_type(form);
    const std::string host = form.get("proxyHost");
    const std::string port = form.get("proxyPort");
    qv::web::Uri address;
    const auto refuse = [](const char* field, const std::string& why) {
        QV_THROW_WITH(qv::ParameterException, qv::ErrorMessage(why), FormField(field));
    };
    // set_host and set_port report bad text as std::invalid_argument; each error is rethrown as a
    // ParameterException tagged with its own field, so the page can point at the right input.
    try {
        address.set_host(host);
    } catch (const std::invalid_argument& error) {
        refuse("proxyHost", std::string("proxy address refused: ") + error.what());
    }
    try {
        address.set_port(port);
    } catch (const std::invalid_argument& error) {
        refuse("proxyPort", std::string("proxy address refused: ") + error.what());
    }
    // Port 0 reaches nobody.
    if (!port.empty() && port.find_first_not_of('0') == std::string::npos) {
        refuse("proxyPort", "proxy address refused: port " + port);
    }
    const auto setting =
        qv::web::ProxySetting(static_cast<qv::web::ProxySetting::Type>(type), address,
                              form.get("proxyUsername"), form.get("proxyPassword"));
    // Whether a host is needed depends on is_enabled, so this check follows construction; the
    // refusal names the type number.
    if (setting.is_enabled() && host.empty()) {
        refuse("proxyHost", "a proxy of type " + std::to_string(type) + " needs a host");
    }
    return setting;
}

std::string SettingsPage::render(const std::string& template_text) const {
    ctemplate::TemplateDictionary dictionary("settings");
    // The page starts from the stored setting; a refused form replaces every field with what was
    // posted.
    int selected = setting_.type();
    std::string host = setting_.address().host();
    std::string port = setting_.address().port();
    std::string username = setting_.username();
    std::string password = setting_.password();
    if (refused_) {
        const qv::web::QueryParameters& posted = refused_->posted;
        // When the type itself was refused, reading it again would throw, so the stored type stays
        // selected.
        if (refused_->field != "proxyType") {
            selected = read_proxy_type(posted);
        }
        host = posted.get("proxyHost");
        port = posted.get("proxyPort");
        username = posted.get("proxyUsername");
        password = posted.get("proxyPassword");
        dictionary.ShowSection("REFUSED");
        // Any other field, including the proxyType fallback, gets the type message.
        const char* label = refused_->field == "proxyPort"   ? "settinghtml.refused_port"
                            : refused_->field == "proxyHost" ? "settinghtml.refused_host"
                                                             : "settinghtml.refused_type";
        set_text(dictionary, "REFUSAL", format_label(label, ""));
        if (refused_->field == "proxyHost") {
            dictionary.SetValue("HOST_INVALID", "aria-invalid=\"true\"");
        } else if (refused_->field == "proxyPort") {
            dictionary.SetValue("PORT_INVALID", "aria-invalid=\"true\"");
        }
    }
    // The five rows have distinct types, so at most one option carries the selected attribute.
    for (const ProxyTypeRow& row : kProxyTypeRows) {
        ctemplate::TemplateDictionary* section = dictionary.AddSectionDictionary("PROXY_TYPES");
        set_text(*section, "TYPE_NAME", row.localized ? format_label(row.name, "") : row.name);
        section->SetIntValue("TYPE_VALUE", row.type);
        if (row.type == selected) {
            section->SetValue("TYPE_SELECTED", "selected");
        }
    }
    set_text(dictionary, "PROXY_HOST", host);
    set_text(dictionary, "PROXY_PORT", port);
    set_text(dictionary, "PROXY_USERNAME", username);
    set_text(dictionary, "PROXY_PASSWORD", password);
    for (const auto& [marker, key] : kLabelMarkers) {
        set_text(dictionary, marker, format_label(key, ""));
    }

    // The cached template is loaded again from the given text on every render.
    ctemplate::StringToTemplateCache(kTemplateName, template_text, ctemplate::DO_NOT_STRIP);
    std::string page;
    // A failed expansion is only logged; whatever text was produced, possibly none, is still
    // returned and served.
    if (!ctemplate::ExpandTemplate(kTemplateName, ctemplate::DO_NOT_STRIP, &dictionary, &page)) {
        LogText(qv::kLogError, "The settings page could not be expanded");
    }
    return page;
}

}  // namespace tevrin::host
