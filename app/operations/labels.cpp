/*
 * Holds three tables of the texts the program shows, one per language, each mapping a dotted key
 * to UTF-8 text, and picks a table by the system's ANSI code page. get_label resolves the language
 * anew on each call, selects the matching table and scans it by key with find_label. format_label
 * passes that text to boost::format so that a "%1%" in it takes one argument. Lookup goes by key
 * and not by position, so a key missing from one table yields the empty text in that language
 * only.
 */
#include "operations/labels.hpp"

#include "platform/text/code_page.hpp"
#include "platform/text/unicode.hpp"

#include <boost/format.hpp>

#include <cstring>

namespace tevrin {

// English is the fallback table. kLabelCount fixes the size of all three arrays, so a new entry
// needs kLabelCount raised and the same key added to the Chinese tables. Only format_label treats
// "%1%" as a placeholder; get_label returns it literally.
const Label kLabelsEnUs[kLabelCount] = {
    {"menu.settings", "Settings..."},
    {"menu.showresourcefolder", "Show Resource Folder"},
    {"menu.proximity", "Enable Proximity"},
    {"menu.exit", "Exit"},
    {"menu.showballoon", "Installation complete! You can always find %1% here."},
    {"update.newversion", "The new version is "},
    {"update.putback", "The update could not be installed. The version that runs is "},
    {"window.addproximity",
     "Please select the Bluetooth device that you want to use as the proximity device."},
    {"window.addproximity.title", "Bluetooth"},
    {"window.addproximity.name", "Name"},
    {"window.addproximity.address", "Address"},
    // The buttons' access keys follow an underscore.
    {"window.addproximity.ok", "_OK"},
    {"window.addproximity.cancel", "_Cancel"},
    {"window.addproximity.nodevice",
     "No Bluetooth device is paired with this computer. Pair the device in the system's "
     "Bluetooth settings first, then try again."},
    {"settinghtml.title", "settings - proxy"},
    {"settinghtml.default", "Default"},
    {"settinghtml.host_lable", "host"},
    {"settinghtml.port_lable", "port"},
    {"settinghtml.username_lable", "username"},
    {"settinghtml.password_lable", "password"},
    {"settinghtml.savesetting_button", "save settings"},
    {"settinghtml.text_body",
     "By adding proxy you change the clients travel line to the server, this could envolve a "
     "security threat. If you are not familiar with proxy servers, leave this empty."},
    {"settinghtml.refused_type", "Not saved: choose a proxy type from the list."},
    {"settinghtml.refused_host", "Not saved: enter the proxy's host name or IP address."},
    {"settinghtml.refused_port", "Not saved: the port must be a number from 1 to 65535."},
};

// Chosen when the code page is 936.
const Label kLabelsZhHans[kLabelCount] = {
    {"menu.settings", "设置…"},
    {"menu.showresourcefolder", "打开资源文件夹"},
    {"menu.proximity", "启用近场认证"},
    {"menu.exit", "退出"},
    {"menu.showballoon", "安装完成！您总是可以在这里找到 %1%。"},
    {"update.newversion", "新版本是： "},
    {"update.putback", "更新未能安装。正在运行的版本是： "},
    {"window.addproximity", "请选择您希望用作近场认证设备的蓝牙设备。"},
    {"window.addproximity.title", "蓝牙"},
    {"window.addproximity.name", "名称"},
    {"window.addproximity.address", "地址"},
    {"window.addproximity.ok", "确定(_O)"},
    {"window.addproximity.cancel", "取消(_C)"},
    {"window.addproximity.nodevice",
     "此计算机没有已配对的蓝牙设备。请先在系统的蓝牙设置中配对设备，然后再试一次。"},
    {"settinghtml.title", "设置 - 代理服务器"},
    {"settinghtml.default", "默认值"},
    {"settinghtml.host_lable", "代理主机"},
    {"settinghtml.port_lable", "端口"},
    {"settinghtml.username_lable", "用户名"},
    {"settinghtml.password_lable", "密码"},
    {"settinghtml.savesetting_button", "保存设置"},
    {"settinghtml.text_body",
     "使用代理服务器，访问服务器的数据将经过代理服务器中转，这会导致潜在的安全风险。"
     "如果您对代理服务器不熟悉，请不要设置。"},
    {"settinghtml.refused_type", "未保存：请从列表中选择代理类型。"},
    {"settinghtml.refused_host", "未保存：请输入代理服务器的主机名或 IP 地址。"},
    {"settinghtml.refused_port", "未保存：端口必须是 1 到 65535 之间的数字。"},
};

// Chosen when the code page is 950.
const Label kLabelsZhHant[kLabelCount] = {
    {"menu.settings", "設定…"},
    {"menu.showresourcefolder", "開啟原始資料夾"},
    {"menu.proximity", "啟用近場認證"},
    {"menu.exit", "退出"},
    {"menu.showballoon", "安裝完成！您已可以瀏灠　%1%　。"},
    {"update.newversion", "新版本是： "},
    {"update.putback", "更新未能安裝。正在執行的版本是： "},
    {"window.addproximity", "請選擇您近場認證的藍牙設備。"},
    {"window.addproximity.title", "藍牙"},
    {"window.addproximity.name", "名稱"},
    {"window.addproximity.address", "位址"},
    {"window.addproximity.ok", "確定(_O)"},
    {"window.addproximity.cancel", "取消(_C)"},
    {"window.addproximity.nodevice",
     "此電腦沒有已配對的藍牙設備。請先在系統的藍牙設定中配對設備，然後再試一次。"},
    {"settinghtml.title", "設定 - 代理伺服器"},
    {"settinghtml.default", "預設值"},
    {"settinghtml.host_lable", "代理主機"},
    {"settinghtml.port_lable", "埠"},
    {"settinghtml.username_lable", "帳號"},
    {"settinghtml.password_lable", "密碼"},
    {"settinghtml.savesetting_button", "保存設定"},
    {"settinghtml.text_body",
     "設定代理伺服器後，瀏灠伺服器的資料將經由代理伺服器管理，這將會導致潛在性的安全風險。"
     "如果您不熟悉代理伺服器規則，請不要執行此設定。"},
    {"settinghtml.refused_type", "未儲存：請從清單中選擇代理類型。"},
    {"settinghtml.refused_host", "未儲存：請輸入代理伺服器的主機名稱或 IP 位址。"},
    {"settinghtml.refused_port", "未儲存：埠必須是 1 到 65535 之間的數字。"},
};

// The code page is not cached, so a change to it shows in the very next lookup. For example, 936
// gives "zh_Hans", and any page other than 936 or 950 gives "en_US".
std::string current_language() {
    switch (qv::platform::ansi_code_page()) {
        case 936:
            return "zh_Hans";
        case 950:
            return "zh_Hant";
        default:
            return "en_US";
    }
}

// A linear scan bounded by `count` in which the first match wins, so a later duplicate key is
// never reached. `key` must be a NUL-terminated string because it goes to strcmp.
std::string find_label(const Label* table, std::size_t count, const char* key) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(table[i].key, key) == 0) {
            // The round trip drops anything that is not UTF-8, so a broken text
            // never reaches a window or a page.
            return qv::platform::utf16_to_utf8(qv::platform::utf8_to_utf16(table[i].text));
        }
    }
    // Every table text is non-empty, so an empty result means the key was not found.
    return {};
}

std::string get_label(const char* key) {
    const std::string language = current_language();
    // This compares against the exact strings current_language returns, so a new language needs a
    // case there and a branch here.
    const Label* table = language == "zh_Hans"   ? kLabelsZhHans
                         : language == "zh_Hant" ? kLabelsZhHant
                                                 : kLabelsEnUs;
    return find_label(table, kLabelCount, key);
}

std::string format_label(const std::string& key, const std::string& argument) {
    // An unknown key gives an empty format string, so the result is empty whatever the argument.
    boost::format format(get_label(key.c_str()));
    // Texts without the placeholder drop the argument instead of failing.
    format.exceptions(boost::io::no_error_bits);
    // The argument is fed even when the text has no placeholder. For example, "menu.showballoon"
    // with "the tray" gives "Installation complete! You can always find the tray here."
    format % argument;
    return format.str();
}

}  // namespace tevrin
