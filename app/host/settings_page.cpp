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

struct ProxyTypeRow {
    const char* name;
    bool localized;  // the name is a label key
    qv::web::ProxySetting::Type type;
};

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

int read_proxy_type(const qv::web::QueryParameters& form) {
    const std::string* text = form.find("proxyType");
    if (text == nullptr) {
        return qv::web::ProxySetting::System;
    }
    int type = -1;
    if (!boost::conversion::try_lexical_convert(*text, type) ||
        type < qv::web::ProxySetting::None || type > qv::web::ProxySetting::System) {
        QV_THROW(qv::ParameterException, "proxyType is not one of 0 to 4: " + *text);
    }
    return type;
}

}  // namespace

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
    if (form.pairs().empty()) {
        return std::nullopt;
    }
    const int type = read_proxy_type(form);
    const std::string host = form.get("proxyHost");
    qv::web::Uri address;
    try {
        address.set_host(host);
        address.set_port(form.get("proxyPort"));
    } catch (const std::invalid_argument& error) {
        QV_THROW(qv::ParameterException, std::string("proxy address refused: ") + error.what());
    }
    const auto setting =
        qv::web::ProxySetting(static_cast<qv::web::ProxySetting::Type>(type), address,
                              form.get("proxyUsername"), form.get("proxyPassword"));
    if (setting.is_enabled() && host.empty()) {
        QV_THROW(qv::ParameterException,
                 "a proxy of type " + std::to_string(type) + " needs a host");
    }
    return setting;
}

std::string SettingsPage::render(const std::string& template_text) const {
    ctemplate::TemplateDictionary dictionary("settings");
    for (const ProxyTypeRow& row : kProxyTypeRows) {
        ctemplate::TemplateDictionary* section = dictionary.AddSectionDictionary("PROXY_TYPES");
        set_text(*section, "TYPE_NAME", row.localized ? format_label(row.name, "") : row.name);
        section->SetIntValue("TYPE_VALUE", row.type);
        if (row.type == setting_.type()) {
            section->SetValue("TYPE_SELECTED", "selected");
        }
    }
    set_text(dictionary, "PROXY_HOST", setting_.address().host());
    set_text(dictionary, "PROXY_PORT", setting_.address().port());
    set_text(dictionary, "PROXY_USERNAME", setting_.username());
    set_text(dictionary, "PROXY_PASSWORD", setting_.password());
    for (const auto& [marker, key] : kLabelMarkers) {
        set_text(dictionary, marker, format_label(key, ""));
    }

    ctemplate::StringToTemplateCache(kTemplateName, template_text, ctemplate::DO_NOT_STRIP);
    std::string page;
    if (!ctemplate::ExpandTemplate(kTemplateName, ctemplate::DO_NOT_STRIP, &dictionary, &page)) {
        LogText(qv::kLogError, "The settings page could not be expanded");
    }
    return page;
}

}  // namespace tevrin::host
