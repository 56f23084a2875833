/*
 * Builds a Task from a service JSON object. Required members are read with get_string and optional
 * ones with get_optional_string. The millisecond timestamp passes a range-checked helper before it
 * is added to the 1970 epoch.
 */
#include "client_api/task.hpp"

#include "client_api/json_object_reader.hpp"
#include "core/exception.hpp"
#include "core/log.hpp"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/lexical_cast.hpp>

#include <cstdint>

namespace qv::client_api {
namespace {

namespace pt = boost::posix_time;

const pt::ptime kEpoch(boost::gregorian::date(1970, 1, 1));

// The calendar ends in the years 1400 and 9999; past them the time arithmetic
// would overflow or yield a time that is not a date instead of failing.
pt::ptime timestamp_from_text(const std::string& text) {
    // The bounds are computed once, on first use, as milliseconds from the epoch to the first and
    // last instants boost's calendar holds.
    static const std::int64_t earliest =
        (pt::ptime(boost::date_time::min_date_time) - kEpoch).total_milliseconds();
    static const std::int64_t latest =
        (pt::ptime(boost::date_time::max_date_time) - kEpoch).total_milliseconds();

    const auto milliseconds = boost::lexical_cast<std::int64_t>(text);
    if (milliseconds < earliest || milliseconds > latest) {
        QV_THROW(qv::ParseException, FormatString("timestamp out of range: %s", text));
    }
    // For example, "1500" gives 1970-01-01 00:00:01.500, and "-1000" gives 1969-12-31 23:59:59.
    return kEpoch + pt::milliseconds(milliseconds);
}

}  // namespace

Task read_task(const JsonObjectReader& object) {
    Task task;
    task.id = object.get_string("id");
    // A missing type keeps the default GENERIC_TASK, and a missing title stays empty.
    if (auto type = object.get_optional_string("type")) {
        task.type = std::move(*type);
    }
    if (auto title = object.get_optional_string("title")) {
        task.title = std::move(*title);
    }
    task.message = object.get_string("message");
    task.user = object.get_string("user");
    task.site = object.get_string("site");
    task.timestamp = timestamp_from_text(object.get_string("timestamp"));
    if (const auto logo = object.get_optional_string("logoURI")) {
        task.logo_uri = web::Uri(*logo);
    }
    return task;
}

}  // namespace qv::client_api
