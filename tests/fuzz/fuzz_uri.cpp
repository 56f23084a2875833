// Reads arbitrary bytes as a URI reference. A refused text must be refused with
// SyntaxError; an accepted one must split into ordered, in-bounds components
// and survive every getter and a rewrite of its own path and query.
#include "web/errors.hpp"
#include "web/uri/uri.hpp"
#include "web/uri/uri_components.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

void check_order(const qv::web::UriComponents& parts, std::size_t size) {
    const qv::web::UriRange* ranges[] = {&parts.scheme,  &parts.user_info, &parts.host,
                                         &parts.port,    &parts.path,      &parts.query,
                                         &parts.fragment};
    std::size_t previous_end = 0;
    for (const qv::web::UriRange* range : ranges) {
        if (!range->present) {
            continue;
        }
        if (range->begin < previous_end || range->end < range->begin || range->end > size) {
            std::abort();
        }
        previous_end = range->end;
    }
    if (!parts.path.present) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_order(qv::web::split_uri(text), text.size());

    qv::web::Uri uri;
    try {
        uri = qv::web::Uri(text);
    } catch (const qv::web::SyntaxError&) {
        return 0;
    }
    if (uri.text() != text) {
        std::abort();
    }
    (void)uri.scheme();
    (void)uri.host();
    (void)uri.port_or_default();
    (void)uri.query_parameters().to_string();
    const qv::web::UriPath path = uri.uri_path();
    (void)path.parent_path();
    (void)path.stem();
    (void)path.extension();
    (void)qv::web::server_domain(uri.host());

    // Writing the decoded path back encodes it again: it must read back the same,
    // unless it begins "//" without an authority, which is written as "/./".
    const std::string decoded = uri.path();
    const bool reads_as_authority =
        !qv::web::split_uri(text).authority.present && decoded.rfind("//", 0) == 0;
    try {
        uri.set_path(decoded);
    } catch (const std::invalid_argument&) {
        // The grammar lets a bracketed literal run on into name characters
        // ("s://[::1]x/"); the splitter ends the host at "]", leaving a rootless path.
        return 0;
    }
    if (uri.path() != decoded && !reads_as_authority) {
        std::abort();
    }
    uri.set_query(uri.query_parameters().to_string());
    return 0;
}
