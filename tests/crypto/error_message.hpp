#pragma once

#include "core/exception.hpp"

#include <boost/exception/get_error_info.hpp>

#include <string>

namespace qv::crypto::test_support {

// The message a throw site attached, or "" when it attached none.
inline std::string message_of(const qv::Exception& error) {
    const std::string* message = boost::get_error_info<qv::ErrorMessage>(error);
    return message != nullptr ? *message : std::string();
}

}  // namespace qv::crypto::test_support
