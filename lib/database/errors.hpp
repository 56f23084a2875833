#pragma once
// Database errors carry the SQLite result code, in decimal, as their message
// where one is at hand.
#include "core/exception.hpp"

namespace qv::database {
QV_DECLARE_EXCEPTION(SqlConnectException, qv::Exception);
QV_DECLARE_EXCEPTION(SqlParameterException, qv::Exception);
QV_DECLARE_EXCEPTION(SqlQueryException, qv::Exception);
}  // namespace qv::database
