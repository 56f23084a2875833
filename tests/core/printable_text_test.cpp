#include "core/printable_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

TEST(PrintableText, ControlBytesAndTheBackslashAreEscaped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HTTP/1.1 403 Forbidden", "HTTP/1.1 403 Forbidden"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},  // bytes above 0x7F are not controls
        {"", ""},
    };
    for (const auto& [text, printable] : cases) {
        EXPECT_EQ(printable_text(text), printable) << printable;
    }
}

}  // namespace
}  // namespace qv
