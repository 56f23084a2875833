#pragma once
// The message a throw site attached to an exception of the family.

#include "core/exception.hpp"

#include <gtest/gtest.h>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>

#include <initializer_list>

#include <string>

namespace qv::test {

// The attached message, or "" when the throw site attached none.
inline std::string message_of(const qv::Exception& error) {
    const std::string* message = boost::get_error_info<qv::ErrorMessage>(error);
    return message != nullptr ? *message : std::string();
}

// Whether the description of `error` names each of `parts` (call, code, text, file).
inline ::testing::AssertionResult describes(const qv::Exception& error,
                                            std::initializer_list<std::string> parts) {
    const std::string text = boost::diagnostic_information(error, true);
    for (const std::string& part : parts) {
        if (text.find(part) == std::string::npos) {
            return ::testing::AssertionFailure() << "no \"" << part << "\" in " << text;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace qv::test
