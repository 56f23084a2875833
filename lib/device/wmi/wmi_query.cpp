/*
 * Runs one management query through the automation dispatch helpers. It initialises automation for
 * the thread, binds the query service by moniker for the given namespace, runs the text from
 * build_wql_query, then walks the returned instances and reads each requested property as a
 * string. If the service cannot be bound or no object set comes back, it throws WmiException
 * carrying the failed step, the hex result code and the query. An enumeration that cannot start
 * returns an empty set.
 */
#include "device/wmi/wmi_query.hpp"

#include "core/exception.hpp"
#include "device/com/dispatch.hpp"
#include "platform/text/unicode.hpp"

#include <boost/make_shared.hpp>

#include <cstdio>

namespace qv {
namespace {

namespace automation = platform::automation;
using automation::Object;
using automation::Ref;
using automation::ResultCode;

// Uninitialises automation on the calling thread only when the query's own
// initialisation succeeded, so that a failed one never takes away the count of
// an outer user on the same thread.
class AutomationScope {
public:
    AutomationScope()
        : initialized_(automation::succeeded(com::dispatch_initialize(true, false))) {}
    ~AutomationScope() {
        if (initialized_) {
            com::dispatch_uninitialize(true);
        }
    }
    AutomationScope(const AutomationScope&) = delete;
    AutomationScope& operator=(const AutomationScope&) = delete;

private:
    bool initialized_;
};

// Formats the code as "0x" plus eight uppercase hex digits, e.g. 42 gives "0x0000002A". The
// 16-byte buffer holds those ten characters and the terminator.
std::string code_text(ResultCode code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

}  // namespace

// Properties are joined by commas without spaces, and the condition is inserted as given. For
// example {"Name","Size"}, class Disk and condition "Size>0" give "SELECT Name,Size FROM Disk
// WHERE Size>0".
std::string build_wql_query(const std::vector<std::string>& properties,
                            const std::string& wmi_class, const std::string& condition) {
    std::string query = "SELECT ";
    for (std::size_t i = 0; i < properties.size(); ++i) {
        if (i != 0) {
            query += ',';
        }
        query += properties[i];
    }
    query += " FROM " + wmi_class;
    if (!condition.empty()) {
        query += " WHERE " + condition;
    }
    return query;
}

WmiResultSet WmiQuery::get_properties_v5(const std::vector<std::string>& properties,
                                         const std::string& wmi_namespace,
                                         const std::string& wmi_class,
                                         const std::string& condition) {
    // Declared first so it is destroyed last: automation stays initialised until every Ref below
    // has released its object.
    const AutomationScope automation_scope;
    const std::string moniker = "winmgmts:{impersonationLevel=impersonate}!\\\\.\\" + wmi_namespace;
    Ref<Object> service;
    // The bind result is overwritten by ExecQuery's only when a service was obtained, so the
    // thrown code always belongs to the step named in FailedCall.
    ResultCode code =
        com::dispatch_get_object(platform::utf8_to_utf16(moniker).c_str(), nullptr, service.out());

    const std::string query = build_wql_query(properties, wmi_class, condition);
    Ref<Object> object_set;
    if (service) {
        const std::u16string wide_query = platform::utf8_to_utf16(query);
        code = com::dispatch_get_value("%o", object_set.out(), service.get(), u".ExecQuery(%S)",
                                       wide_query.c_str());
    }
    // Covers both cases: no service at all, and a service whose ExecQuery produced no object set.
    if (!object_set) {
        QV_THROW_WITH(WmiException, ErrorMessage("Could not retrieve wmi properties"),
                      FailedCall(service ? "ExecQuery" : "binding " + moniker),
                      ErrorText(code_text(code)), WmiQueryText(query));
    }

    // Each access path, such as ".Name", is built once here and reused for every row.
    std::vector<std::u16string> paths;
    paths.reserve(properties.size());
    for (const std::string& property : properties) {
        paths.push_back(u"." + platform::utf8_to_utf16(property));
    }
    WmiResultSet result;
    Ref<Object> enumerator;
    if (!automation::succeeded(
            com::dispatch_enum_begin(enumerator.out(), object_set.get(), nullptr))) {
        return result;
    }
    for (;;) {
        // Each row object is released when its row is read, not only the last.
        Ref<Object> instance;
        // Any status other than kOk ends the loop, whether the set is exhausted or an error
        // occurred; rows already read are kept.
        if (com::dispatch_enum_next_object(enumerator.get(), instance.out()) != automation::kOk) {
            break;
        }
        WmiResultRow row;
        for (std::size_t i = 0; i < properties.size(); ++i) {
            automation::BString text = nullptr;
            // A property that is null or has no text leaves `text` null: the
            // row simply lacks it, so the result code tells nothing more.
            com::dispatch_get_value("%S", &text, instance.get(), paths[i].c_str());
            if (text != nullptr) {
                // The length is passed explicitly rather than scanning for a terminator. The
                // string is freed right after conversion, since each dispatch_get_value call hands
                // over a new one.
                std::string value = platform::utf16_to_utf8(
                    std::u16string_view(text, automation::bstring_length(text)));
                automation::bstring_free(text);
                row.emplace_back(properties[i],
                                 boost::make_shared<WmiResultValueString>(std::move(value)));
            }
        }
        // A row is appended even when none of its properties had a value, so the set has one row
        // per enumerated instance.
        result.push_back(std::move(row));
    }
    return result;
}

}  // namespace qv
