#pragma once
// The query service: the automation object that the moniker
//   winmgmts:[{<security settings>}][!][\\.\]root\cimv2
// binds. Its method ExecQuery(text [, "WQL"]) runs a query
// (platform/query/query_language.hpp) and answers an object set with a member
// "Count"; enumerating the set yields one object per row whose members are the
// selected properties, read as property gets.
//
// Rows come from the query data source installed for the process; without one
// every class is unknown. The data source decides which classes exist and what
// they hold; the service selects, filters and hands out rows.

#include "platform/automation/automation_object.hpp"
#include "platform/query/query_language.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// The instances of one class: the names of its properties, then one value per
// property for each instance, in the order they are to be enumerated.
struct QueryTable {
    std::vector<std::string> properties;
    std::vector<std::vector<QueryValue>> rows;
};

class QueryDataSource {
public:
    virtual ~QueryDataSource() = default;
    // The class's instances, or nothing when there is no such class. Class
    // names match without regard to ASCII case.
    virtual std::optional<QueryTable> table(std::string_view class_name) const = 0;
};

// Installs the source that answers from now on (null: none) and returns the
// one it replaces. Queries already running keep the source they started with.
std::shared_ptr<const QueryDataSource> set_query_data_source(
    std::shared_ptr<const QueryDataSource> source);
std::shared_ptr<const QueryDataSource> query_data_source();
// Installs `source` only when none is installed; answers whether it did.
bool set_query_data_source_if_none(std::shared_ptr<const QueryDataSource> source);

// Result codes of the service, as the desktop platform's query service has them.
inline constexpr automation::ResultCode kInvalidNamespace = automation::failure_code(0x8004100E);
inline constexpr automation::ResultCode kInvalidClass = automation::failure_code(0x80041010);
inline constexpr automation::ResultCode kInvalidQuery = automation::failure_code(0x80041017);

// Runs a query against a source: the selected properties, named as the query
// writes them, for each row that meets the condition. kInvalidQuery for a text
// that does not parse or names a property the class does not have,
// kInvalidClass for an unknown class.
automation::ResultCode run_query(const QueryDataSource& source, std::string_view text,
                                 QueryTable& out);

// Binds the service for a moniker, with one reference for the caller; used by
// automation::bind_moniker. kInvalidMoniker for a name of another kind,
// kObjectUnavailable for another machine, kInvalidNamespace for another namespace.
automation::ResultCode bind_query_service(std::u16string_view moniker, automation::Object** out);

}  // namespace qv::platform
