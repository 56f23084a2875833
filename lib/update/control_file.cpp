/*
 * Reads the text as a JSON object and takes only its "version" member, rejecting a null one before
 * converting it to a string.
 */
#include "update/control_file.hpp"

#include "core/exception.hpp"
#include "json/json_value.hpp"

namespace qv::update {

ControlFile ControlFileMapper::Map(const std::string& text) {
    const json::JsonMembers members = json::read_json_object(text);
    const json::JsonValue& version = json::find_member(members, "version");
    if (version.is_null()) {
        QV_THROW(qv::ParseException, "empty version");
    }
    return ControlFile{version.as_string()};
}

}  // namespace qv::update
