#pragma once
#include "core/exception.hpp"

namespace qv::crypto {
QV_DECLARE_EXCEPTION(DigestError, qv::Exception);
}  // namespace qv::crypto
