#pragma once
// The folders the product settings derive their data folders from. Neither
// function appends anything or creates a folder.

#include <boost/filesystem/path.hpp>

namespace qv {

// The user's local application-data folder. Throws qv::DirectoryNotFound when it
// cannot be resolved.
boost::filesystem::path local_app_data_path();

// The application-data folder common to all users. Throws qv::DirectoryNotFound
// when it cannot be resolved.
boost::filesystem::path common_app_data_path();

}  // namespace qv
