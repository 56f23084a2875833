#pragma once
// One query of a class of the machine's management data, run through the
// automation layer against the query service, with every value read as text.

#include <boost/exception/info.hpp>
#include <boost/shared_ptr.hpp>

#include <string>
#include <utility>
#include <vector>

namespace qv {

class WmiResultValue {
public:
    virtual ~WmiResultValue() = default;
};

// The only kind of value a query produces: the value's text in UTF-8.
class WmiResultValueString : public WmiResultValue {
public:
    explicit WmiResultValueString(std::string value) : value_(std::move(value)) {}
    const std::string& value() const { return value_; }

private:
    std::string value_;
};

// One instance: (property name as requested, value) for each property that has
// a value; a null property is left out.
using WmiResultRow = std::vector<std::pair<std::string, boost::shared_ptr<WmiResultValue>>>;
// The instances in the order the service enumerates them.
using WmiResultSet = std::vector<WmiResultRow>;

// The query a WmiException is about. Beside it and the message, the exception
// names the step that failed (qv::FailedCall: binding the service's moniker, or
// ExecQuery) and its result code in hexadecimal (qv::ErrorText).
using WmiQueryText = boost::error_info<struct tag_wmi_query, std::string>;

// "SELECT P,Q FROM C", with " WHERE <condition>" when there is a condition.
std::string build_wql_query(const std::vector<std::string>& properties,
                            const std::string& wmi_class, const std::string& condition);

// Holds no state: make one per query.
class WmiQuery {
public:
    // Runs the query on the calling thread, which it initialises for automation
    // for the length of the query. Throws qv::WmiException "Could not retrieve
    // wmi properties" when the service cannot be bound or the query not run
    // (an unknown class or property); an enumeration that cannot start gives
    // no rows.
    WmiResultSet get_properties_v5(const std::vector<std::string>& properties,
                                   const std::string& wmi_namespace, const std::string& wmi_class,
                                   const std::string& condition);
};

}  // namespace qv
