#pragma once
// Program versions as the update check compares them.

#include <compare>
#include <cstdint>
#include <string>

namespace qv::update {

// Compared number by number, major first.
struct Version {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t build = 0;
    std::int32_t change = 0;

    friend auto operator<=>(const Version&, const Version&) = default;
};

// Reads "major.minor.build[.change]"; a missing change is 0. Each number is
// one or more decimal digits that fit a 32-bit int, nothing else (no sign, no
// blank). Anything else throws qv::ParseException naming the text.
Version ToVersion(const std::string& text);

// "1.14.2.0"
std::string to_text(const Version& version);

}  // namespace qv::update
