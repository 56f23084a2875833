/*
 * Member lookup over an object stored as an ordered list: linear search on the exact key,
 * returning the first match. The typed getters wrap that lookup and throw qv::ParseException with
 * the key in the message. merge_members overrides members by key.
 */
#include "core/exception.hpp"
#include "core/log.hpp"
#include "json/json_value.hpp"

#include <algorithm>

namespace qv::json {

const JsonValue& find_member(const JsonMembers& members, const std::string& key) {
    // A function-local static, so a reference can be returned for a missing key and stays valid
    // for the whole program.
    static const JsonValue null_value;
    const auto found = std::find_if(members.begin(), members.end(),
                                    [&](const JsonPair& member) { return member.key == key; });
    return found == members.end() ? null_value : found->value;
}

const JsonValue& get_value(const JsonMembers& members, JsonType type, const std::string& key) {
    const JsonValue& value = find_member(members, key);
    if (value.is_null()) {
        QV_THROW(qv::ParseException, qv::FormatString("failed to find: %s", key));
    }
    if (value.type() != type) {
        QV_THROW(qv::ParseException, qv::FormatString("invalid type of: %s", key));
    }
    return value;
}

const JsonValue& get_optional_value(const JsonMembers& members, JsonType type,
                                    const std::string& key) {
    const JsonValue& value = find_member(members, key);
    if (!value.is_null() && value.type() != type) {
        QV_THROW(qv::ParseException, qv::FormatString("invalid type of: %s", key));
    }
    return value;
}

const JsonElements& get_array_value(const JsonMembers& members, const std::string& key) {
    return get_value(members, kArray, key).as_array();
}

const std::string& get_string_value(const JsonMembers& members, const char* key) {
    return get_value(members, kString, key).as_string();
}

void merge_members(JsonMembers& members, const JsonMembers& additions) {
    for (const JsonPair& addition : additions) {
        // Erasing before each append removes every existing member with that key, duplicates
        // included, and also one appended by an earlier equal addition, so the last of repeated
        // additions wins. For example, {a:1,b:2} merged with {a:3} gives {b:2,a:3}.
        std::erase_if(members, [&](const JsonPair& member) { return member.key == addition.key; });
        members.push_back(addition);
    }
}

}  // namespace qv::json
