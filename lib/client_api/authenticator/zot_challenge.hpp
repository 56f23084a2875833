#pragma once
// The service's request for a device fingerprint: which providers to run, with
// optional parameter lists that are handed to them unread.

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace qv::client_api {

struct ZotChallenge {
    using Parameters = std::array<std::vector<std::string>, 4>;

    std::string id;
    std::vector<std::string> provider_names;
    std::optional<Parameters> parameters;
};

// Reads the JSON text of a challenge. Malformed JSON, a missing "id" or provider
// list, or a parameters object without all four lists throw qv::ParseException;
// an element that is not a string throws std::runtime_error.
ZotChallenge parse_challenge(const std::string& json_text);

}  // namespace qv::client_api
