/*
 * Escapes one byte at a time: the four named characters get two-character escapes, other control
 * bytes a backslash-x form built from their high and low nibble, and every other byte, those from
 * 0x80 up included, is copied unchanged.
 */
#include "core/printable_text.hpp"

namespace qv {

std::string printable_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string printable;
    // Only a lower bound: each escape adds one to three bytes.
    printable.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\r':
                printable += "\\r";
                continue;
            case '\n':
                printable += "\\n";
                continue;
            case '\t':
                printable += "\\t";
                continue;
            // Doubling the backslash keeps a real escape apart from the same two characters sent
            // by a peer.
            case '\\':
                printable += "\\\\";
                continue;
            default:
                break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            printable += "\\x";
            // Example: byte 0x1B gives kHex[1] = '1' and kHex[11] = 'b'.
            printable += kHex[byte >> 4];
            printable += kHex[byte & 0x0F];
        } else {
            printable += c;
        }
    }
    return printable;
}

}  // namespace qv
