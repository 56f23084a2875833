#pragma once
// The control file that names the newest published version: a JSON object whose
// member "version" is a text such as "1.14.2". Other members are ignored.

#include <string>

namespace qv::update {

struct ControlFile {
    std::string version;
};

class ControlFileMapper {
public:
    // Throws qv::ParseException for a text that is not a JSON object, or
    // "empty version" when "version" is missing or null; a "version" that is not
    // a string fails with the JSON layer's type error.
    static ControlFile Map(const std::string& text);
};

}  // namespace qv::update
