#include "core/exception.hpp"

#include <boost/exception/diagnostic_information.hpp>

namespace qv {

const char* Exception::what() const noexcept {
    return message_.empty() ? " " : message_.c_str();
}

std::string describe_current_exception() {
    try {
        throw;
    } catch (const boost::exception& error) {
        return boost::diagnostic_information(error, true);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Unknown exception";
    }
}

}  // namespace qv
