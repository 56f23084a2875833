/*
 * Wraps the platform's process calls for the updater, turning a std::system_error into a qv
 * exception that carries the system's code, its message and the file involved.
 */
#include "update/application_process.hpp"

#include "core/exception.hpp"
#include "platform/system/executable_file.hpp"
#include "platform/system/process_start.hpp"
#include "update/installation.hpp"

#include <system_error>

namespace qv::update {

std::filesystem::path current_application_path() {
    try {
        // installed_path_for maps the running executable to the installed program it stands for.
        return installed_path_for(platform::current_executable_path());
    } catch (const std::system_error& error) {
        QV_THROW_WITH(qv::Exception, qv::ErrorMessage("GetModuleFileName failed"),
                      qv::FailedCall("readlink"), qv::ErrorCode(error.code().value()),
                      qv::ErrorText(error.code().message()), qv::ErrorFile("/proc/self/exe"));
    }
}

void start_application(const std::filesystem::path& executable,
                       const std::vector<std::string>& arguments) {
    try {
        // Only std::system_error is translated; any other exception passes through unchanged.
        platform::start_detached_process(executable, arguments);
    } catch (const std::system_error& error) {
        QV_THROW_WITH(qv::InvokeProcessException, qv::FailedCall("posix_spawnp"),
                      qv::ErrorCode(error.code().value()), qv::ErrorText(error.code().message()),
                      qv::ErrorFile(executable.string()));
    }
}

}  // namespace qv::update
