#include "web/server/mime_types.hpp"

#include <gtest/gtest.h>

namespace qv::web {
namespace {

TEST(MimeTypesTest, KnownExtensionsAndTheFallback) {
    const struct {
        const char* extension;
        const char* type;
    } cases[] = {
        {".gif", "image/gif"},
        {".htm", "text/html"},
        {".html", "text/html"},
        {".jpg", "image/jpeg"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".jsonp", "text/javascript"},
        // Compared byte for byte: case and the dot count.
        {".JSON", "text/plain"},
        {"json", "text/plain"},
        {".txt", "text/plain"},
        {".js", "text/plain"},
        {"", "text/plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mime_type_for(c.extension), c.type) << "extension '" << c.extension << "'";
    }
}

}  // namespace
}  // namespace qv::web
