/*
 * Writes and searches the tag-length-value item stream. tlv_append puts one 8-byte header and its
 * value at the stream's end, and tlv_find walks a byte view header by header for the first item
 * with a tag. Both sides fix the byte order with shifts, so the layout does not depend on the
 * host.
 */
#include "client_api/channel/tlv.hpp"

#include <limits>
#include <stdexcept>

namespace qv::client_api {
namespace {

constexpr std::size_t kHeaderSize = 8;

// Most significant byte first: each char cast keeps only the low 8 bits of its shift, so
// 0x01020304 is written as 01 02 03 04.
void put_u32(std::ostream& stream, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    stream.write(bytes, sizeof bytes);
}

// Read through unsigned char so that bytes of 0x80 and above do not sign-extend into the upper
// bits.
std::uint32_t get_u32(const char* data) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
           std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

}  // namespace

void tlv_append(std::ostream& stream, std::uint32_t tag, std::string_view value) {
    // A longer value would be announced with a wrapped length and corrupt every
    // item after it.
    if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("TLV value longer than 4 GiB");
    }
    put_u32(stream, tag);
    put_u32(stream, static_cast<std::uint32_t>(value.size()));
    stream.write(value.data(), static_cast<std::streamsize>(value.size()));
}

std::string_view tlv_find(std::string_view bytes, std::uint32_t tag) {
    std::size_t offset = 0;
    // offset never passes bytes.size(), since every advance is checked against the room left, so
    // this subtraction cannot wrap.
    while (bytes.size() - offset >= kHeaderSize) {
        std::uint32_t item_tag = get_u32(bytes.data() + offset);
        std::size_t length = get_u32(bytes.data() + offset + 4);
        offset += kHeaderSize;
        // Compared against the room left rather than offset + length, which could overflow for a
        // length near 4 GiB.
        if (length > bytes.size() - offset) {
            break;
        }
        if (item_tag == tag) {
            return bytes.substr(offset, length);
        }
        offset += length;
    }
    return {};
}

}  // namespace qv::client_api
