#pragma once
// Conversions the automation layer applies to arguments and results: narrow
// text (UTF-8, this platform's code page) to and from length-prefixed strings,
// and times to and from automation dates.
//
// An automation date counts days from 1899-12-30 00:00; the fraction is the
// time of day, and it counts forward even when the date is negative (-1.25 is
// 1899-12-29 06:00). Each function answers a result code and writes its output
// only when it succeeds.

#include "platform/automation/automation_time.hpp"
#include "platform/automation/automation_value.hpp"

#include <cstdint>

namespace qv::com {

using platform::automation::BString;
using platform::automation::FileTime;
using platform::automation::ResultCode;
using platform::automation::SystemTime;

// A null `text` gives a null string. Ill-formed UTF-8 loses only its broken part.
ResultCode string_to_bstr(const char* text, BString* out);
// The UTF-8 text, NUL-terminated, held in a byte string: free it with free_narrow_string.
// Unpaired surrogates are dropped.
ResultCode bstr_to_string(BString text, char** out);
void free_narrow_string(char* text);

ResultCode system_time_to_variant_time(const SystemTime* time, double* out);
ResultCode file_time_to_variant_time(const FileTime* time, double* out);
// `time` counts UTC seconds; the date shows the local wall-clock time of that
// moment, with the UTC offset in force then (summer time included).
ResultCode time_t_to_variant_time(std::int64_t time, double* out);

ResultCode variant_time_to_system_time(double date, SystemTime* out);
ResultCode variant_time_to_file_time(double date, FileTime* out);
// Reads the date's wall-clock time as local time. Dates before 1970-01-01
// (25569) or after 2038-01-19 03:14:07 (50424.1348) are refused.
ResultCode variant_time_to_time_t(double date, std::int64_t* out);

}  // namespace qv::com
