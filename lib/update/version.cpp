#include "update/version.hpp"

#include "core/exception.hpp"
#include "core/log.hpp"

#include <boost/algorithm/string/split.hpp>

#include <charconv>
#include <vector>

namespace qv::update {
namespace {

// The text comes from the network: the log shows a short, printable part of it.
[[noreturn]] void refuse(const std::string& text) {
    constexpr std::size_t kShown = 40;
    std::string shown;
    for (const char c : text.substr(0, kShown)) {
        shown.push_back(c >= ' ' && c <= '~' ? c : '?');
    }
    if (text.size() > kShown) {
        shown += "...";
    }
    QV_THROW(qv::ParseException, qv::FormatString("invalid version: \"%s\"", shown));
}

std::int32_t to_number(const std::string& part, const std::string& text) {
    std::int32_t number = 0;
    const char* end = part.data() + part.size();
    // from_chars takes a leading "-"; digits only are a version number.
    if (part.empty() || part.front() < '0' || part.front() > '9') {
        refuse(text);
    }
    const auto [stop, error] = std::from_chars(part.data(), end, number);
    if (error != std::errc() || stop != end) {
        refuse(text);
    }
    return number;
}

}  // namespace

Version ToVersion(const std::string& text) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, text, [](char c) { return c == '.'; });
    // Three or four numbers: a published "1.15" is a mistake of the publisher,
    // not version 1.15.0.0, and must not start an update.
    if (parts.size() != 3 && parts.size() != 4) {
        refuse(text);
    }
    std::int32_t numbers[4] = {0, 0, 0, 0};
    for (std::size_t index = 0; index < parts.size(); ++index) {
        numbers[index] = to_number(parts[index], text);
    }
    return Version{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::string to_text(const Version& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.build) + "." + std::to_string(version.change);
}

}  // namespace qv::update
