#pragma once
#include "core/exception.hpp"

#include <openssl/err.h>

#include <string>

namespace qv::crypto {
QV_DECLARE_EXCEPTION(DigestError, qv::Exception);

// OpenSSL's reasons for the failure just seen, oldest first ("" when it gave
// none), taken off the thread's error queue so a later failure starts afresh.
inline qv::ErrorText openssl_errors() {
    std::string text;
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += text.empty() ? "" : "; ";
        text += line;
    }
    return qv::ErrorText(text);
}
}  // namespace qv::crypto
