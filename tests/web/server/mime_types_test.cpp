#include "web/server/mime_types.hpp"

#include <gtest/gtest.h>

namespace qv::web {
namespace {

// The types pages rely on: JSON answers, JSONP callbacks, and both spellings
// of an HTML page.
TEST(MimeTypesTest, ExtensionsThePagesUseGetTheirTypes) {
    EXPECT_EQ(mime_type_for(".json"), "application/json");
    EXPECT_EQ(mime_type_for(".jsonp"), "text/javascript");
    EXPECT_EQ(mime_type_for(".html"), "text/html");
    EXPECT_EQ(mime_type_for(".htm"), "text/html");
}

// Only the whole extension, dot and case included, finds a type: anything
// that merely starts, ends or looks like a known one is plain text.
TEST(MimeTypesTest, AnythingElseIsPlainText) {
    for (const char* extension : {".JSON", ".Html", "json", ".js", ".jso", ".jsonpx", ".json ",
                                  " .json", "..json", ".", "", ".txt", ".exe"}) {
        EXPECT_EQ(mime_type_for(extension), "text/plain") << "extension '" << extension << "'";
    }
}

}  // namespace
}  // namespace qv::web
