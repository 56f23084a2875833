#pragma once
// One registry key opened for reading. Reads report failure by their result and
// never throw; a failed read leaves its output as it was.

#include "platform/system/registry.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qv {

using RegistryRoot = platform::RegistryRoot;
namespace registry_type = platform::registry_type;

class RegistryKey {
public:
    // Closes a key that is open first; false when the key cannot be opened,
    // which leaves it closed.
    bool open(RegistryRoot root, const char* subkey);
    void close();
    bool is_open() const { return values_.has_value(); }

    // True only for a value of the double-word type holding exactly four bytes.
    bool read_dword(const char* name, std::uint32_t& value) const;

    // The value's UTF-16 units when it has the type asked for and an even byte count.
    bool read_value(const char* name, std::uint32_t type, std::u16string& buffer) const;

    // A plain string value (not an expandable one) in UTF-8, one closing NUL
    // dropped and any unpaired surrogate left out.
    bool read_string(const char* name, std::string& value) const;

private:
    std::optional<platform::RegistryKeyValues> values_;
};

}  // namespace qv
