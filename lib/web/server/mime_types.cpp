/*
 * Maps a path extension to the Content-Type of the reply, with "text/plain" as the fallback.
 */
#include "web/server/mime_types.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace qv::web {

namespace {

using Mapping = std::pair<std::string_view, std::string_view>;

constexpr std::array<Mapping, 8> kMimeTypes{{
    {".gif", "image/gif"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".jpg", "image/jpeg"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".json", "application/json"},
    {".jsonp", "text/javascript"},
}};

}  // namespace

std::string mime_type_for(const std::string& extension) {
    for (const auto& [known, type] : kMimeTypes) {
        // The comparison is exact, so ".JPG" or "jpg" without its dot falls through to
        // "text/plain".
        if (extension == known) {
            return std::string(type);
        }
    }
    return "text/plain";
}

}  // namespace qv::web
