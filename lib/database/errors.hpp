#pragma once
// Database errors carry the SQLite result code, in decimal, as their message
// where one is at hand, and say what failed as error information: the SQLite
// call, the result code, SQLite's message and the database file.
#include "core/exception.hpp"

#include <sqlite3.h>

#include <string>

namespace qv::database {
QV_DECLARE_EXCEPTION(SqlConnectException, qv::Exception);
QV_DECLARE_EXCEPTION(SqlParameterException, qv::Exception);
QV_DECLARE_EXCEPTION(SqlQueryException, qv::Exception);

// SQLite's message about the failure `result` on `handle`: the connection's own
// when it still describes that failure (a rollback since may have reset it),
// else the text of the result code.
inline qv::ErrorText sqlite_message(sqlite3* handle, int result) {
    if (handle != nullptr && sqlite3_errcode(handle) == (result & 0xff)) {
        return qv::ErrorText(sqlite3_errmsg(handle));
    }
    return qv::ErrorText(sqlite3_errstr(result));
}

// The database file of `handle`.
inline qv::ErrorFile sqlite_file(sqlite3* handle) {
    const char* file = handle != nullptr ? sqlite3_db_filename(handle, "main") : nullptr;
    return qv::ErrorFile(file != nullptr ? file : "");
}

// Throws `Error` unless `result` is SQLITE_OK, saying which call failed, its
// result code, SQLite's message and the database file of `handle`; `info`
// goes beside them (the result code as the message, for errors that carry it).
template <class Error, class... Info>
void check_sqlite(int result, sqlite3* handle, const char* call, const Info&... info) {
    if (result != SQLITE_OK) {
        QV_THROW_WITH(Error, info..., qv::FailedCall(call), qv::ErrorCode(result),
                      sqlite_message(handle, result), sqlite_file(handle));
    }
}
}  // namespace qv::database
