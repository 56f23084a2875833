/*
 * Reads typed values from a platform snapshot of one key's values held in values_: open fills it
 * and close empties it. Each read checks that it is open, finds the named value, and checks its
 * type and byte length before decoding the little-endian bytes.
 */
#include "core/registry_key.hpp"

#include "platform/text/unicode.hpp"

namespace qv {

bool RegistryKey::open(RegistryRoot root, const char* subkey) {
    // Closing first means a failed open never leaves the previous key readable.
    close();
    if (subkey == nullptr) {
        return false;
    }
    values_ = platform::open_registry_key(root, subkey);
    return is_open();
}

void RegistryKey::close() {
    values_.reset();
}

bool RegistryKey::read_dword(const char* name, std::uint32_t& value) const {
    if (!values_ || name == nullptr) {
        return false;
    }
    const auto stored = values_->find(name);
    if (!stored || stored->type != registry_type::dword || stored->data.size() != 4) {
        return false;
    }
    std::uint32_t number = 0;
    // Stored little-endian, as the platform keeps a DWORD.
    for (auto byte = stored->data.rbegin(); byte != stored->data.rend(); ++byte) {
        number = (number << 8) | static_cast<unsigned char>(*byte);
    }
    value = number;
    return true;
}

bool RegistryKey::read_value(const char* name, std::uint32_t type, std::u16string& buffer) const {
    if (!values_ || name == nullptr) {
        return false;
    }
    const auto stored = values_->find(name);
    if (!stored || stored->type != type || stored->data.size() % 2 != 0) {
        return false;
    }
    buffer.resize(stored->data.size() / 2);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        // Two bytes make one UTF-16 unit, low byte first: bytes 41 00 give u'A'.
        buffer[i] = static_cast<char16_t>(static_cast<unsigned char>(stored->data[2 * i]) |
                                          static_cast<unsigned char>(stored->data[2 * i + 1]) << 8);
    }
    return true;
}

bool RegistryKey::read_string(const char* name, std::string& value) const {
    std::u16string buffer;
    if (!read_value(name, registry_type::sz, buffer)) {
        return false;
    }
    // Only the last unit is dropped when it is NUL; a second NUL before it stays in the buffer.
    if (!buffer.empty() && buffer.back() == u'\0') {
        buffer.pop_back();
    }
    value = platform::utf16_to_utf8(buffer);
    return true;
}

}  // namespace qv
