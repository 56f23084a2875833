#include "platform/system/registry.hpp"

#include "platform/system/unique_fd.hpp"
#include "platform/text/unicode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace qv::platform {
namespace {

constexpr std::string_view kInternetSettingsKey =
    "hkey_current_user\\software\\microsoft\\windows\\currentversion\\internet settings";

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

template <class Number>
std::optional<Number> parse_number(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    Number number{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return number;
}

std::string little_endian(std::uint32_t number) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) {
        bytes += static_cast<char>((number >> (8 * i)) & 0xFF);
    }
    return bytes;
}

std::string stored_string(std::string_view utf8) {
    std::u16string units = utf8_to_utf16(utf8);
    units += u'\0';
    std::string bytes;
    for (const char16_t unit : units) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

std::optional<std::string> hex_bytes(std::string_view text) {
    std::string bytes;
    std::string digits;
    for (const char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        } else if (c != ' ' && c != ',') {
            return std::nullopt;
        }
        if (digits.size() == 2) {
            bytes += static_cast<char>(std::stoi(digits, nullptr, 16));
            digits.clear();
        }
    }
    if (!digits.empty()) {
        return std::nullopt;
    }
    return bytes;
}

// "type:data" of a value line.
std::optional<RegistryValue> parse_value(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string type = lower_ascii(trim(text.substr(0, colon)));
    const std::string_view data = text.substr(colon + 1);
    if (type == "dword") {
        if (const auto number = parse_number<std::uint32_t>(trim(data))) {
            return RegistryValue{registry_type::dword, little_endian(*number)};
        }
        return std::nullopt;
    }
    if (type == "sz") {
        return RegistryValue{registry_type::sz, stored_string(data)};
    }
    if (type == "expand_sz") {
        return RegistryValue{registry_type::expand_sz, stored_string(data)};
    }
    std::optional<std::uint32_t> raw_type;
    if (type == "hex") {
        raw_type = registry_type::binary;
    } else if (type.size() > 5 && type.starts_with("hex(") && type.back() == ')') {
        raw_type = parse_number<std::uint32_t>(std::string_view(type).substr(4, type.size() - 5));
    }
    if (!raw_type) {
        return std::nullopt;
    }
    if (auto bytes = hex_bytes(data)) {
        return RegistryValue{*raw_type, std::move(*bytes)};
    }
    return std::nullopt;
}

// Far more than any hand-written file of keys; what is larger is no such file.
constexpr off_t kRegistryFileLimit = 1 << 20;

std::filesystem::path registry_file() {
    if (const char* file = std::getenv("TEVRIN_REGISTRY_FILE");
        file != nullptr && file[0] != '\0') {
        return file;
    }
    if (const char* config = std::getenv("XDG_CONFIG_HOME");
        config != nullptr && config[0] == '/') {
        return std::filesystem::path(config) / "tevrin" / "registry";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".config" / "tevrin" / "registry";
    }
    return {};
}

// The file's text; nothing when there is no file (or, at the default place, none
// this user may read, as in a home folder of another user's). Whatever else
// stands at the name is refused before a byte is read: a FIFO or a device
// would hold the reader for ever, or hand it no end of bytes.
std::optional<std::string> read_registry_file(const std::filesystem::path& path) {
    const char* variable = std::getenv("TEVRIN_REGISTRY_FILE");
    const bool named = variable != nullptr && variable[0] != '\0';
    const auto refuse = [&path, named](const std::string& why) {
        throw std::runtime_error((named ? "TEVRIN_REGISTRY_FILE: " : "the registry file ") +
                                 path.string() + " " + why);
    };
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT || errno == ENOTDIR ||
            (!named && (errno == EACCES || errno == EPERM))) {
            return std::nullopt;
        }
        refuse(std::string("cannot be opened: ") + std::strerror(errno));
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        refuse(std::string("cannot be read: ") + std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        refuse("is not a regular file");
    }
    if (status.st_size > kRegistryFileLimit) {
        refuse("is larger than " + std::to_string(kRegistryFileLimit) + " bytes");
    }
    // Read to the limit only, should the file grow meanwhile.
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            refuse(std::string("cannot be read: ") + std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > static_cast<std::size_t>(kRegistryFileLimit)) {
            refuse("is larger than " + std::to_string(kRegistryFileLimit) + " bytes");
        }
    }
    return text;
}

// "host:port" of a proxy variable such as "http://user:secret@proxy:3128/":
// the system proxy never carries credentials.
std::string proxy_host_and_port(std::string_view url) {
    if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
    }
    url = url.substr(0, url.find('/'));
    if (const std::size_t at = url.rfind('@'); at != std::string_view::npos) {
        url.remove_prefix(at + 1);
    }
    return std::string(url);
}

void add_proxy_environment(RegistryKeyValues& values) {
    std::string server;
    for (const char* scheme : {"http", "https"}) {
        const char* url = std::getenv((std::string(scheme) + "_proxy").c_str());
        if (url == nullptr || url[0] == '\0') {
            continue;
        }
        if (!server.empty()) {
            server += ';';
        }
        server += std::string(scheme) + "=" + proxy_host_and_port(url);
    }
    if (server.empty()) {
        return;
    }
    if (!values.contains("ProxyEnable")) {
        values.set("ProxyEnable", RegistryValue{registry_type::dword, little_endian(1)});
    }
    if (!values.contains("ProxyServer")) {
        values.set("ProxyServer", RegistryValue{registry_type::sz, stored_string(server)});
    }
}

}  // namespace

std::optional<RegistryValue> RegistryKeyValues::find(std::string_view name) const {
    const auto found = values_.find(lower_ascii(name));
    if (found == values_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void RegistryKeyValues::set(std::string_view name, RegistryValue value) {
    values_[lower_ascii(name)] = std::move(value);
}

void check_registry_file() {
    if (const std::filesystem::path file = registry_file(); !file.empty()) {
        read_registry_file(file);
    }
}

std::map<std::string, RegistryKeyValues> parse_registry_text(std::string_view text) {
    std::map<std::string, RegistryKeyValues> keys;
    RegistryKeyValues* current = nullptr;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            current = &keys[lower_ascii(trim(line.substr(1, line.size() - 2)))];
            continue;
        }
        const std::size_t equals = line.find('=');
        if (current == nullptr || equals == std::string_view::npos) {
            continue;
        }
        if (auto value = parse_value(line.substr(equals + 1))) {
            current->set(trim(line.substr(0, equals)), std::move(*value));
        }
    }
    return keys;
}

std::optional<RegistryKeyValues> open_registry_key(RegistryRoot root, std::string_view subkey) {
    std::string path =
        root == RegistryRoot::current_user ? "hkey_current_user\\" : "hkey_local_machine\\";
    path += lower_ascii(subkey);

    std::optional<RegistryKeyValues> key;
    const std::filesystem::path file = registry_file();
    if (!file.empty()) {
        if (const auto text = read_registry_file(file)) {
            auto keys = parse_registry_text(*text);
            if (const auto found = keys.find(path); found != keys.end()) {
                key = std::move(found->second);
            }
        }
    }
    if (path == kInternetSettingsKey) {
        if (!key) {
            key.emplace();
        }
        add_proxy_environment(*key);
    }
    return key;
}

}  // namespace qv::platform
