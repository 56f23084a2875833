#pragma once
// A task the service hands out for the user to approve or deny.

#include "web/uri/uri.hpp"

#include <boost/date_time/posix_time/ptime.hpp>

#include <string>

namespace qv::client_api {

class JsonObjectReader;

struct Task {
    std::string id;
    std::string type = "GENERIC_TASK";
    std::string title;
    std::string message;
    std::string user;
    std::string site;
    boost::posix_time::ptime timestamp;  // not a date until read
    web::Uri logo_uri;
};

// Reads the members "id", "type", "title", "message", "user", "site", "timestamp"
// and "logoURI", in this order; the first that fails ends the reading.
// "timestamp" is the decimal text of milliseconds since 1970 (an optional sign,
// then digits only, else boost::bad_lexical_cast); a time the calendar cannot
// hold throws qv::ParseException "timestamp out of range: <text>".
// An invalid "logoURI" throws qv::web::SyntaxError.
Task read_task(const JsonObjectReader& object);

}  // namespace qv::client_api
