/*
 * Declares JsonConversionError, a JSON error derived from qv::Exception.
 */
#pragma once
#include "core/exception.hpp"

namespace qv::json {
QV_DECLARE_EXCEPTION(JsonConversionError, qv::Exception);
}  // namespace qv::json
