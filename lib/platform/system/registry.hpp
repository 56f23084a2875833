#pragma once
// A read-only settings registry of keys holding typed values, kept in a small
// per-user text file: $TEVRIN_REGISTRY_FILE, else $XDG_CONFIG_HOME/tevrin/registry,
// else ~/.config/tevrin/registry.
//
//   # a comment
//   [HKEY_CURRENT_USER\Software\Example]
//   Count=dword:42              four bytes, little-endian (decimal or 0x hex)
//   Label=sz:some text          UTF-8 here, stored as UTF-16LE with a closing NUL
//   Path=expand_sz:%HOME%/x     the same, typed as an expandable string
//   Blob=hex:01 02 ff           raw bytes, binary type
//   Odd=hex(1):61 00 62         raw bytes with the numeric type given
//
// Key paths and value names match without regard to ASCII case. A line that
// does not parse is skipped; a value given twice keeps the last one.
//
// The user's Internet Settings key always exists: its "ProxyEnable" and
// "ProxyServer" values, when the file does not set them, come from the desktop's
// proxy variables (http_proxy, https_proxy).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

enum class RegistryRoot { current_user, local_machine };

// The numeric value types the stored values carry.
namespace registry_type {
constexpr std::uint32_t sz = 1;
constexpr std::uint32_t expand_sz = 2;
constexpr std::uint32_t binary = 3;
constexpr std::uint32_t dword = 4;
}  // namespace registry_type

struct RegistryValue {
    std::uint32_t type = 0;
    std::string data;  // the stored bytes; strings as UTF-16LE
};

// The values of one key as they were when it was opened.
class RegistryKeyValues {
public:
    std::optional<RegistryValue> find(std::string_view name) const;
    void set(std::string_view name, RegistryValue value);
    bool contains(std::string_view name) const { return find(name).has_value(); }

private:
    std::map<std::string, RegistryValue> values_;  // by lower-cased name
};

// Reads the key from the store; nothing when the key does not exist. The file
// is read only when it is a regular file of at most 1 MiB; anything else at its
// name (a FIFO, a device, a folder, a file too large), or a file named by
// TEVRIN_REGISTRY_FILE that cannot be opened, throws std::runtime_error naming
// the file (and the variable when that named it). No file, or none this user
// may read at the default place: no keys.
std::optional<RegistryKeyValues> open_registry_key(RegistryRoot root, std::string_view subkey);

// Throws as open_registry_key would when the registry file cannot be read.
void check_registry_file();

// The values of every key of a registry file's text, by "ROOT\path" in lower case.
std::map<std::string, RegistryKeyValues> parse_registry_text(std::string_view text);

}  // namespace qv::platform
