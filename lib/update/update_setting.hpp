#pragma once
// Where the updates of one edition are published and how their files are
// named. The three processes of an update agree on the names through it.

#include <string>

namespace qv::update {

struct UpdateSetting {
    // The main edition's values; an edition replaces all six.
    UpdateSetting();

    // Base URIs of the first and the second attempt. Fetched over TLS whatever
    // their scheme says.
    std::string default_location;
    std::string fallback_location;
    // Below a base: the control file, and the archive, whose %1%, %2% and %3%
    // are the major, minor and build numbers of the new version.
    std::string control_file_path;
    std::string archive_path_pattern;
    // The executable inside the archive and the name it is installed under.
    std::string executable_name;
    // The name under which the archive is saved in the working folder.
    std::string archive_name;
};

// Throws qv::ParameterException unless the executable and archive names are
// plain file names: a path in their place would put files outside the folders
// meant for them.
void check_file_names(const UpdateSetting& setting);

}  // namespace qv::update
