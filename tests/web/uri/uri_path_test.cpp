/*
 * Checks how UriPath splits a path into filename, stem, extension and parent, and the joining
 * helpers that work on paths and Uris.
 */
#include "web/uri/uri_path.hpp"

#include "web/uri/uri.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qv::web {
namespace {

TEST(UriPath, NamesAndParents) {
    struct Case {
        std::string text, collapsed, filename, stem, extension, parent;
    };
    // Repeated slashes collapse, and a trailing slash gives an empty filename. The extension
    // starts at the last dot, and a name whose only dot comes first is all extension. "/" is its
    // own filename and has an empty parent.
    const std::vector<Case> cases = {
        {"//a///b/", "/a/b/", "", "", "", "/a/b"},
        {"/x/file.tar.gz", "/x/file.tar.gz", "file.tar.gz", "file.tar", ".gz", "/x"},
        {"/x/..", "/x/..", "..", "..", "", "/x"},
        {"/.profile", "/.profile", ".profile", "", ".profile", "/"},
        {"/a", "/a", "a", "a", "", "/"},
        {"/", "/", "/", "/", "", ""},
        {"a", "a", "a", "a", "", ""},
        {"", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const UriPath path(c.text);
        EXPECT_EQ(path.text(), c.collapsed);
        EXPECT_EQ(path.filename(), c.filename);
        EXPECT_EQ(path.stem(), c.stem);
        EXPECT_EQ(path.extension(), c.extension);
        EXPECT_EQ(path.parent_path().text(), c.parent);
    }
}

TEST(UriPath, AppendJoinsWithOneSlash) {
    const std::vector<std::vector<std::string>> cases = {
        {"a", "/b", "a/b"}, {"", "/b", "b"},         {"a", "/", "a"},
        {"a/", "b", "a/b"}, {"/a", "b/c", "/a/b/c"},
    };
    for (const auto& c : cases) {
        // Joining keeps exactly one slash between the parts, and an empty or "/" side adds
        // nothing.
        EXPECT_EQ(join_paths(UriPath(c[0]), UriPath(c[1])).text(), c[2]) << c[0] << " + " << c[1];
    }
    // append_path collapses "//" in the Uri's path, keeps existing escapes and encodes the space
    // in the new segment. get_filename drops the query and decodes.
    EXPECT_EQ(append_path(Uri("s://h/a%20b//c"), "d").text(), "s://h/a%20b/c/d");
    EXPECT_EQ(append_path(Uri("s://h/"), "x y").text(), "s://h/x%20y");
    EXPECT_EQ(get_filename(Uri("s://h/d/f%20g.json?q")), "f g.json");
}

}  // namespace
}  // namespace qv::web
