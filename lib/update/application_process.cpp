#include "update/application_process.hpp"

#include "core/exception.hpp"
#include "platform/executable_file.hpp"
#include "platform/process_start.hpp"

#include <system_error>

namespace qv::update {

std::filesystem::path current_application_path() {
    try {
        return platform::current_executable_path();
    } catch (const std::system_error& error) {
        QV_THROW(qv::Exception, std::string("GetModuleFileName failed: ") + error.what());
    }
}

void start_application(const std::filesystem::path& executable,
                       const std::vector<std::string>& arguments) {
    try {
        platform::start_detached_process(executable, arguments);
    } catch (const std::system_error& error) {
        QV_THROW(qv::InvokeProcessException, error.what());
    }
}

}  // namespace qv::update
