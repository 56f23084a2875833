#pragma once
// Fixed texts that are kept out of the binary's plain strings: WMI names,
// provider names and keys, fingerprint member names, challenge keys. Their texts
// live in resources/strings/scrambled.json, which the service side reads too.

#include "core/scrambled_string_id.hpp"

#include <string>
#include <vector>

namespace qv {

std::string scrambled_string(ScrambledString entry);

// The segments of an entry that names a data-store path (a "..._path" entry,
// its segments joined by "/").
std::vector<std::string> scrambled_path(ScrambledString entry);

}  // namespace qv
