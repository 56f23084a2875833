/*
 * Turns the service's challenge JSON into a ZotChallenge. The id and the provider-name list are
 * read directly. The optional parameters object, when present, must yield four string lists, each
 * read by read_strings under its own key.
 */
#include "client_api/authenticator/zot_challenge.hpp"

#include "core/scrambled_strings.hpp"
#include "json/json_value.hpp"

namespace qv::client_api {
namespace {

// Collects every element of the array under `key` as a string, in array order; an empty array
// gives an empty vector.
std::vector<std::string> read_strings(const json::JsonMembers& members, const std::string& key) {
    std::vector<std::string> strings;
    for (const json::JsonValue& element : json::get_array_value(members, key)) {
        strings.push_back(element.as_string());
    }
    return strings;
}

}  // namespace

ZotChallenge parse_challenge(const std::string& json_text) {
    const json::JsonMembers members = json::read_json_object(json_text);
    ZotChallenge challenge;
    challenge.id = json::get_string_value(members, "id");
    challenge.provider_names =
        read_strings(members, scrambled_string(ScrambledString::challenge_providers));

    const json::JsonValue& parameters = json::get_optional_value(
        members, json::kObject, scrambled_string(ScrambledString::challenge_parameters));
    // A missing parameters object leaves `parameters` empty rather than holding four empty lists,
    // so a reader can tell the two apart.
    if (!parameters.is_null()) {
        static constexpr ScrambledString kListKeys[] = {
            ScrambledString::challenge_parameters_0, ScrambledString::challenge_parameters_1,
            ScrambledString::challenge_parameters_2, ScrambledString::challenge_parameters_3};
        ZotChallenge::Parameters lists;
        // lists.size() is the array's fixed 4, matching kListKeys, so list i is always read from
        // key i.
        for (std::size_t i = 0; i < lists.size(); ++i) {
            lists[i] = read_strings(parameters.as_object(), scrambled_string(kListKeys[i]));
        }
        challenge.parameters = std::move(lists);
    }
    return challenge;
}

}  // namespace qv::client_api
