#pragma once
// The Content-Type the local servers send for the extension of a request's path.

#include <string>

namespace qv::web {

// `extension` includes its dot and is compared case-sensitively; anything not
// in the table, the empty extension included, is "text/plain".
std::string mime_type_for(const std::string& extension);

}  // namespace qv::web
