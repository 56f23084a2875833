/*
 * Exercises Uri end to end: splitting a text into decoded components, accepting or refusing texts
 * with one fixed message, limiting ports to 16-bit values, refusing hostile or overlong inputs
 * quickly, and editing through setters that either succeed or throw and leave the text as it was.
 * syntax_error_of turns construction into a comparable string for the validation tests. The last
 * test cross-checks the validator and split_uri against two reference regular expressions on
 * thousands of generated short texts.
 */
#include "web/uri/uri.hpp"

#include "core/exception.hpp"
#include "web/errors.hpp"
#include "web/uri/uri_components.hpp"

#include <gtest/gtest.h>
#include <boost/exception/get_error_info.hpp>
#include <boost/regex.hpp>

#include <chrono>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv::web {
namespace {

// The message a rejected text carries, or "" when it was accepted.
std::string syntax_error_of(const std::string& text) {
    // Only SyntaxError is caught; any other exception escapes and fails the calling test.
    try {
        Uri uri(text);
    } catch (const SyntaxError& error) {
        // A SyntaxError without an attached ErrorMessage yields a fallback that matches neither ""
        // nor the expected message, so the caller's expectation fails visibly.
        const std::string* message = boost::get_error_info<qv::ErrorMessage>(error);
        return message ? *message : "SyntaxError without a message";
    }
    return "";
}

TEST(Uri, ComponentsOfWellFormedTexts) {
    struct Case {
        std::string text, scheme, host, port, port_or_default, path, query;
    };
    // port_or_default falls back to 443 only for HTTPS in any letter case and to 80 otherwise,
    // even with no scheme; host, path and query come back decoded ("%2f" gives "//", "h%41" gives
    // "hA") and an IPv6 host loses its brackets.
    const std::vector<Case> cases = {
        {"", "", "", "", "80", "", ""},
        {"s://[::1]:8443/a%20b?x=%41#f", "s", "::1", "8443", "8443", "/a b", "x=A"},
        {"HTTPS://h/", "HTTPS", "h", "", "443", "/", ""},
        {"ftp://h/", "ftp", "h", "", "80", "/", ""},
        {"S://H/%2f", "S", "H", "", "80", "//", ""},
        {"https://u:p@h:8/x", "https", "h", "8", "8", "/x", ""},
        // An "@" after the authority belongs to the query, not to user information.
        {"http://127.0.0.1:14056/api/2/associate.json?customerId=a@b.c", "http", "127.0.0.1",
         "14056", "14056", "/api/2/associate.json", "customerId=a@b.c"},
        {"http://h/p@q/r", "http", "h", "", "80", "/p@q/r", ""},
        {"//h%41:", "", "hA", "", "80", "", ""},
        {"/a?b?c#d", "", "", "", "80", "/a", "b?c"},
        {"mailto:x@y", "mailto", "", "", "80", "x@y", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Uri uri(c.text);
        EXPECT_EQ(uri.text(), c.text);
        EXPECT_EQ(uri.scheme(), c.scheme);
        EXPECT_EQ(uri.host(), c.host);
        EXPECT_EQ(uri.port(), c.port);
        EXPECT_EQ(uri.port_or_default(), c.port_or_default);
        EXPECT_EQ(uri.path(), c.path);
        EXPECT_EQ(uri.query(), c.query);
    }
    // The query is split into pairs after decoding, so "x=%41" gives the pair x and A.
    const QueryParameters parameters = Uri("s://[::1]:8443/a%20b?x=%41#f").query_parameters();
    EXPECT_EQ(parameters.pairs(), (std::vector<QueryParameters::Pair>{{"x", "A"}}));
}

TEST(Uri, ValidationFollowsTheGenericSyntax) {
    // A colon is allowed in a relative path once a "/" precedes it, as in "a/b:c" and "./a:b".
    const std::vector<std::string> accepted = {
        "",           "a:b",          "s:",
        "//h",        "//",           "/a/b",
        "a/b:c",      "./a:b",        "?q",
        "#f",         "s://h:/",      "s://u:p:x@h:1/p;q=1/@:?q/?#f/?",
        "s://[::1]/", "s://a[::1]b/", "s://%7e!$&'()*+,;=/",
        "S://H/%2F",  "s+.-1:rest",
    };
    for (const std::string& text : accepted) {
        EXPECT_EQ(syntax_error_of(text), "") << text;
    }
    // "1a:b" fails because a scheme must start with a letter and a first relative segment may not
    // hold ":"; a second "#" or a second "@" in the authority is refused too.
    const std::vector<std::string> refused = {
        "a b",        "s://h/%zz",
        "%4",         "1a:b",
        "a:b/c d",    "s://h/#a#b",
        "s://[::1/",  "s://[]/",
        "s://[g]/",   "s://h@i@j/",
        "s://h:8a/",  "s://a{b}/",
        "s://h/\x80", std::string("/a\0b", 4),
        "s://h/a\tb", "/p?q\"",
        "s://h/%",
    };
    for (const std::string& text : refused) {
        // Every refusal carries the whole text followed by the same fixed sentence.
        EXPECT_EQ(syntax_error_of(text), text + " is not a well formed URI reference.") << text;
    }
}

// A larger number would be cut to 16 bits on its way to a connection: 99999
// reaches port 34463.
TEST(Uri, APortIsANumberAConnectionCanTake) {
    // Leading zeros are tolerated as long as the value stays within 0..65535.
    for (const std::string text : {"s://h:65535/", "s://h:0000000080/", "s://h:0/"}) {
        EXPECT_EQ(syntax_error_of(text), "") << text;
    }
    for (const std::string text : {"https://127.0.0.1:99999/clientapi/5", "s://h:65536",
                                   "//h:4294967297/", "s://u@h:0000065536?q"}) {
        EXPECT_EQ(syntax_error_of(text), text + " is not a well formed URI reference.") << text;
    }
    // set_port applies the same range check, throws std::invalid_argument instead of SyntaxError,
    // and leaves the text unchanged.
    for (const std::string port : {"99999", "065536"}) {
        Uri uri("s://h/");
        try {
            uri.set_port(port);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), port + " is not a well formed port.");
        }
        EXPECT_EQ(uri.text(), "s://h/");
    }
    Uri uri("s://h/");
    uri.set_port("65535");
    EXPECT_EQ(uri.text(), "s://h:65535/");
    // make_address_uri rejects an out-of-range port with SyntaxError, like the constructor.
    EXPECT_THROW(make_address_uri("proxy:99999"), SyntaxError);
}

// Inputs that make a backtracking matcher run for ages must simply be refused.
TEST(Uri, HostileTextsAreRefusedAtOnce) {
    const std::string host25(25, 'a');
    // Each input is a long run a backtracking matcher could split many ways, ended by a character
    // that makes it invalid; the last three are well formed by the grammar and are refused only
    // for exceeding kMaxUriLength.
    const std::vector<std::string> hostile = {
        "http://" + host25 + "\xff",
        "http://" + host25 + " ",
        "http://" + std::string(8000, 'a') + "/ ",
        "//" + std::string(4000, '[') + "x",
        "s://" + std::string(2000, 'a') + "%4" + std::string(2000, 'a') + "^",
        "s://" +
            [] {
                std::string text;
                for (int i = 0; i < 1000; ++i) {
                    text += "%41.";
                }
                return text;
            }() +
            "\x01",
        "/" + std::string(10000, 'a'),
        std::string(10000, '/'),
        "s://h/" + std::string(100000, '@'),
    };
    for (const std::string& text : hostile) {
        const auto start = std::chrono::steady_clock::now();
        // Braces force an expression; with parentheses, Uri(text) would parse as a declaration of
        // a variable named text.
        EXPECT_THROW(Uri{text}, SyntaxError) << text.substr(0, 40);
        // A linear validator takes microseconds; a backtracking one, minutes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200))
            << text.substr(0, 40);
    }
}

TEST(Uri, LengthIsCappedAtTheLimit) {
    const std::string prefix = "s://h/";
    // A text of exactly kMaxUriLength characters passes and one more character fails.
    EXPECT_NO_THROW(Uri(prefix + std::string(kMaxUriLength - prefix.size(), 'a')));
    EXPECT_THROW(Uri(prefix + std::string(kMaxUriLength - prefix.size() + 1, 'a')), SyntaxError);
}

TEST(Uri, SettersEditTheTextOrThrowWithoutEditing) {
    using Setter = std::function<void(Uri&)>;
    // Each factory captures its argument by value so the edit can run later on a fresh Uri.
    const auto host = [](std::string value) -> Setter {
        return [value](Uri& uri) { uri.set_host(value); };
    };
    const auto port = [](std::string value) -> Setter {
        return [value](Uri& uri) { uri.set_port(value); };
    };
    const auto path = [](std::string value) -> Setter {
        return [value](Uri& uri) { uri.set_path(value); };
    };
    const auto query = [](std::string value) -> Setter {
        return [value](Uri& uri) { uri.set_query(value); };
    };
    const auto parameter = [](std::string name, std::string value) -> Setter {
        return [name, value](Uri& uri) { set_query_parameter(uri, name, value); };
    };
    struct Case {
        std::string start;
        Setter edit;
        std::string expected;  // the text after the edit
        std::string error;     // or the message of std::invalid_argument
    };
    const std::string rootless = "If path is rootless, authority can't be inserted.";
    // A host containing ":" gets brackets; port("") drops the colon; path("a:b") escapes ":" as
    // "%3A" when there is no scheme, so it cannot read as one, and "//x" becomes "/./x" so it
    // cannot read as an authority; query text is inserted unescaped, while set_query_parameter
    // escapes and appends before the fragment.
    const std::vector<Case> cases = {
        {"", host("n"), "//n", ""},
        {"/a", host("n"), "//n/a", ""},
        {"x", host("n"), "", rootless},
        {"s://h/", host("::1"), "s://[::1]/", ""},
        {"s://[::1]/", host("::2"), "s://[::2]/", ""},
        {"s://[::1]/", host(""), "s://[]/", ""},
        {"s://u@h:1/", host(""), "s://u@:1/", ""},
        {"s://h/", host("a b"), "", "a b is not a well formed host."},
        {"x", host("::1"), "", rootless},
        {"s://h:80/", port(""), "s://h/", ""},
        {"s://h/p", port("8080"), "s://h:8080/p", ""},
        {"s://h:/p", port("1"), "s://h:1/p", ""},
        {"", port("1"), "//:1", ""},
        {"s://h/", port("8a"), "", "8a is not a well formed port."},
        {"x", port("1"), "", rootless},
        {"", path("a:b"), "a%3Ab", ""},
        {"s:", path("a:b"), "s:a:b", ""},
        {"", path("//x"), "/./x", ""},
        {"s://h/old?q#f", path("/a b/\xE9"), "s://h/a%20b/%E9?q#f", ""},
        {"s://h", path("x"), "", "If authority is present, path must be absolute or empty."},
        {"s://h/p?x=1", query(""), "s://h/p", ""},
        {"s://h/p#f", query("a=1"), "s://h/p?a=1#f", ""},
        {"s://h/p?a#f", query("b c"), "s://h/p?b c#f", ""},
        {"s://h/?k=1", parameter("k", "2"), "s://h/?k=1&k=2", ""},
        {"s://h/#f", parameter("a b", "x=y&z\xE9"), "s://h/?a%20b=x=y%26z%E9#f", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start + " -> " + c.expected + c.error);
        Uri uri(c.start);
        // An empty error marks a case that must succeed; otherwise the setter must throw
        // std::invalid_argument with that message and leave the text exactly as parsed.
        if (c.error.empty()) {
            c.edit(uri);
            EXPECT_EQ(uri.text(), c.expected);
            continue;
        }
        try {
            c.edit(uri);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.error);
        }
        EXPECT_EQ(uri.text(), c.start);
    }
}

TEST(UriFunctions, MakeAddressUriAddsTheMissingAuthority) {
    // Without the added "//", "proxy:8080" would read as scheme "proxy" and path "8080", as
    // "mailto:x@y" does above; texts that already carry "//" are kept as they are.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"proxy:8080", "//proxy:8080"},     {"h", "//h"}, {"//h", "//h"}, {"s://h:1", "s://h:1"},
        {"HTTP://p:3128", "HTTP://p:3128"}, {"", ""},
    };
    for (const auto& [address, text] : cases) {
        EXPECT_EQ(make_address_uri(address).text(), text) << address;
    }
    const Uri proxy = make_address_uri("proxy:8080");
    EXPECT_EQ(proxy.host(), "proxy");
    EXPECT_EQ(proxy.port(), "8080");
    EXPECT_THROW(make_address_uri("a b:1"), SyntaxError);
}

// One trailing "/" is dropped, but a lone "/" is kept as the root path.
TEST(UriFunctions, RemoveTrailingSlashKeepsARoot) {
    std::string text = "/a/";
    remove_trailing_slash(text);
    EXPECT_EQ(text, "/a");
    text = "/";
    remove_trailing_slash(text);
    EXPECT_EQ(text, "/");
}

// The grammar and the splitting are checked against their definitions written as
// regular expressions, on inputs short enough for a backtracking matcher.
const boost::regex& reference_grammar() {
    // The pattern has two alternatives, a URI with a scheme or a relative reference; in a relative
    // path's first segment "@" is allowed but ":" is not, and icase makes scheme letters and hex
    // digits case-insensitive.
    static const boost::regex pattern(
        R"re([a-z][a-z0-9+.-]*:(//(([a-z0-9._~-]|%[0-9a-f]{2}|[!$&'()*+,;=]|:)*@)?(\[[0-9A-Fa-f:.]+\]|([a-z0-9._~-]|%[0-9a-f]{2}|[!$&'()*+,;=])*)*(:[0-9]*)?(/([a-z0-9._~-]|%[0-9a-f]{2}|[!$&'()*+,;=]|[:@])*)*|/(([a-z0-9._~-]|%[0-9a-f]{2}|[!$&'()*+,;=]|[:@])+(/([a-z0-9._~-]|%[0-9a-f]{2}|[!$&'()*+,;=]|[:@])*)*)?|([a-z0-9._~-]|%[0-9a-f]{2}|[!$&'()*+,;=]|[:@])+(/([a-z0-9._~-]|%[0-9a-f]{2}|[!$&'()*+,;=]|[:@])*)*|())(\?(([a-z0-9._~-]|%[0-9a-f]{2}|[!$&'()*+,;=]|[:@])|[/?])*)?(#(([a-z0-9._~-]|%[0-9a-f]{2}|[!$&'()*+,;=]|[:@])|[/?])*)?|(//(([a-z0-9._~-]|%[0-9a-f]{2}|[!$&'()*+,;=]|:)*@)?(\[[0-9A-Fa-f:.]+\]|([a-z0-9._~-]|%[0-9a-f]{2}|[!$&'()*+,;=])*)*(:[0-9]*)?(/([a-z0-9._~-]|%[0-9a-f]{2}|[!$&'()*+,;=]|[:@])*)*|/(([a-z0-9._~-]|%[0-9a-f]{2}|[!$&'()*+,;=]|[:@])+(/([a-z0-9._~-]|%[0-9a-f]{2}|[!$&'()*+,;=]|[:@])*)*)?|([a-z0-9._~-]|%[0-9a-f]{2}|[!$&'()*+,;=]|@)+(/([a-z0-9._~-]|%[0-9a-f]{2}|[!$&'()*+,;=]|[:@])*)*|())(\?(([a-z0-9._~-]|%[0-9a-f]{2}|[!$&'()*+,;=]|[:@])|[/?])*)?(#(([a-z0-9._~-]|%[0-9a-f]{2}|[!$&'()*+,;=]|[:@])|[/?])*)?)re",
        boost::regex::perl | boost::regex::icase);
    return pattern;
}

// User information never runs across "/", "?" or "#".
const boost::regex& reference_components() {
    // Groups 1 to 8 are scheme, authority, user information, host, port, path, query and fragment;
    // the branch reset "(?|" puts a bracketed or a plain host in group 4 without the brackets, and
    // since every part is optional every generated text must match.
    static const boost::regex pattern(
        R"re((?:([^:/?#]+):)?(?://((?:([^@/?#]*)@)?(?|\[([^/?#]*)\]|([^:/?#]*))(?::([0-9]*))?))?([^?#]*)(?:\?([^#]*))?(?:#(.*))?)re",
        boost::regex::perl);
    return pattern;
}

// All 28 times 28 two-piece texts (784) are followed by 30000 random texts of zero to seven
// pieces, short enough for the backtracking reference patterns.
std::vector<std::string> generated_texts() {
    const std::vector<std::string> pieces = {
        "a", "Z",  "1",   ".",   "-", "+", ":", "/",    "//", "?",    "#",     "@", "[",   "]",
        "%", "%4", "%4f", "%g0", "!", "=", " ", "\x80", "s:", "s://", "[::1]", "h", ":80", "~",
    };
    std::vector<std::string> texts;
    for (const std::string& a : pieces) {
        for (const std::string& b : pieces) {
            texts.push_back(a + b);
        }
    }
    // A fixed seed makes the generated texts the same on every run, so a failure reproduces.
    std::mt19937 random(20261212);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 7);
    for (int i = 0; i < 30000; ++i) {
        std::string text;
        for (int n = length(random); n > 0; --n) {
            text += pieces[pick(random)];
        }
        texts.push_back(text);
    }
    return texts;
}

TEST(UriGrammar, AgreesWithTheReferencePatterns) {
    for (const std::string& text : generated_texts()) {
        SCOPED_TRACE(text);
        const bool expected = boost::regex_match(text, reference_grammar());
        // Acceptance by Uri must agree with the reference grammar in both directions.
        ASSERT_EQ(syntax_error_of(text).empty(), expected);

        boost::smatch match;
        ASSERT_TRUE(boost::regex_match(text, match, reference_components()));
        const UriComponents parts = split_uri(text);
        // The array order follows the regex group numbers, so ranges[group - 1] pairs each range
        // with its group.
        const UriRange* ranges[] = {&parts.scheme, &parts.authority, &parts.user_info,
                                    &parts.host,   &parts.port,      &parts.path,
                                    &parts.query,  &parts.fragment};
        for (std::size_t group = 1; group <= 8; ++group) {
            const UriRange& range = *ranges[group - 1];
            // Presence must match the group's participation, and for present parts the begin
            // offset and size index the raw, undecoded text exactly like the group's position and
            // length.
            ASSERT_EQ(range.present, match[static_cast<int>(group)].matched) << "group " << group;
            if (range.present) {
                ASSERT_EQ(range.begin, static_cast<std::size_t>(match.position(group)))
                    << "group " << group;
                ASSERT_EQ(range.size(),
                          static_cast<std::size_t>(match.length(static_cast<int>(group))))
                    << "group " << group;
            }
        }
    }
}

}  // namespace
}  // namespace qv::web
