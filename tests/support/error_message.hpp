#pragma once
// The message a throw site attached to an exception of the family.

#include "core/exception.hpp"

#include <boost/exception/get_error_info.hpp>

#include <string>

namespace qv::test {

// The attached message, or "" when the throw site attached none.
inline std::string message_of(const qv::Exception& error) {
    const std::string* message = boost::get_error_info<qv::ErrorMessage>(error);
    return message != nullptr ? *message : std::string();
}

}  // namespace qv::test
