/*
 * Presents the query language as an automation object model. bind_query_service accepts a
 * "winmgmts:" moniker for the local default namespace and returns a QueryServiceObject holding
 * whichever data source the process slot held at that moment. Its ExecQuery runs run_query into a
 * fresh table and returns an ObjectSet that shares it. The set's enumerator hands out RowObjects,
 * each reading one row of that same table by property name. All of them keep the table alive
 * through shared_ptr, and values become automation variants only when a property is read.
 */
#include "platform/query/query_service.hpp"

#include "platform/text/ascii.hpp"
#include "platform/text/unicode.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

namespace qv::platform {
namespace {

using automation::BString;
using automation::ExceptionInfo;
using automation::Interface;
using automation::InvokeParameters;
using automation::MemberId;
using automation::Object;
using automation::ResultCode;
using automation::ValueType;
using automation::Variant;

// The mutex guards every read and write of source. The function-local static is built on first
// use.
struct SourceSlot {
    std::mutex mutex;
    std::shared_ptr<const QueryDataSource> source;
};

SourceSlot& source_slot() {
    static SourceSlot slot;
    return slot;
}

bool starts_with_ignoring_case(std::u16string_view text, std::u16string_view prefix) {
    // The size check must come first, or substr would return a shorter view that could wrongly
    // match.
    return text.size() >= prefix.size() &&
           equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// The namespace the moniker names, or why it names none of ours.
ResultCode parse_moniker(std::u16string_view moniker) {
    constexpr std::u16string_view kScheme = u"winmgmts:";
    if (!starts_with_ignoring_case(moniker, kScheme)) {
        return automation::kInvalidMoniker;
    }
    std::u16string_view rest = moniker.substr(kScheme.size());
    if (!rest.empty() && rest.front() == u'{') {
        const std::size_t close = rest.find(u'}');
        if (close == std::u16string_view::npos) {
            return automation::kInvalidMoniker;
        }
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() == u'!') {
            rest.remove_prefix(1);
        }
    }
    std::u16string path(rest);
    // Slashes become backslashes so both separator styles reach the same checks.
    std::replace(path.begin(), path.end(), u'/', u'\\');
    // A "\\machine" prefix must name "." or localhost. If no backslash follows the machine, the
    // whole rest is the machine and the path ends up empty.
    if (path.starts_with(u"\\\\")) {
        const std::size_t end = path.find(u'\\', 2);
        const std::u16string_view machine =
            std::u16string_view(path).substr(2, end == std::u16string::npos ? end : end - 2);
        if (machine != u"." &&
            !equals_ignoring_ascii_case(machine, std::u16string_view(u"localhost"))) {
            return automation::kObjectUnavailable;
        }
        path.erase(0, end == std::u16string::npos ? path.size() : end + 1);
    }
    // An empty path means the default namespace. Otherwise only root\cimv2 in any case is
    // accepted.
    if (!path.empty() && !equals_ignoring_ascii_case(std::u16string_view(path),
                                                     std::u16string_view(u"root\\cimv2"))) {
        return kInvalidNamespace;
    }
    return automation::kOk;
}

// Where a property sits among a class's properties, whose names match without
// regard to ASCII case.
std::optional<std::size_t> column_of(const std::vector<std::string>& properties,
                                     std::string_view property) {
    // The first match wins when two names differ only in case.
    for (std::size_t i = 0; i < properties.size(); ++i) {
        if (equals_ignoring_ascii_case(std::string_view(properties[i]), property)) {
            return i;
        }
    }
    return std::nullopt;
}

// Writes out without clearing it first, so callers clear it beforehand.
ResultCode to_variant(const QueryValue& value, Variant& out) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        const std::u16string wide = utf8_to_utf16(*text);
        BString string = automation::bstring_alloc(wide.data(), wide.size());
        if (string == nullptr) {
            return automation::kOutOfMemory;
        }
        out.type = ValueType::string;
        out.string = string;
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
        // For example, 3000000000 does not fit in int32 and is handed out as the text
        // "3000000000". The recursion goes only one level, since it passes text.
        if (*number >= std::numeric_limits<std::int32_t>::min() &&
            *number <= std::numeric_limits<std::int32_t>::max()) {
            out.type = ValueType::int32;
            out.int32 = static_cast<std::int32_t>(*number);
        } else {
            // Wider integers travel as text, as the desktop platform's service
            // hands them out.
            return to_variant(QueryValue(std::to_string(*number)), out);
        }
    } else if (const auto* truth = std::get_if<bool>(&value)) {
        out.type = ValueType::boolean;
        out.boolean = *truth ? automation::kTrue : automation::kFalseValue;
    } else {
        out.type = ValueType::null;
    }
    return automation::kOk;
}

// An object that offers its named members.
class DispatchObject : public Object {
protected:
    // Only the unknown and dispatch interfaces are offered.
    bool offers(Interface wanted) const noexcept override {
        return wanted == Interface::unknown || wanted == Interface::dispatch;
    }
};

using SharedTable = std::shared_ptr<const QueryTable>;

class RowObject final : public DispatchObject {
public:
    RowObject(SharedTable table, std::size_t row) : table_(std::move(table)), row_(row) {}

    // Member ids are column index plus one, so ids start at 1.
    ResultCode member_id(std::u16string_view name, MemberId& id) noexcept override {
        const std::optional<std::size_t> column =
            column_of(table_->properties, utf16_to_utf8(name));
        if (!column) {
            return automation::kUnknownName;
        }
        id = static_cast<MemberId>(*column + 1);
        return automation::kOk;
    }

    ResultCode invoke(MemberId id, unsigned flags, const InvokeParameters& parameters,
                      Variant* result, ExceptionInfo*) noexcept override {
        // Ids outside 1..column count fail.
        if (id < 1 || static_cast<std::size_t>(id) > table_->properties.size()) {
            return automation::kMemberNotFound;
        }
        // Only property reads are served; there are no methods or writes.
        if ((flags & automation::invoke_flags::property_get) == 0) {
            return automation::kMemberNotFound;
        }
        if (parameters.count != 0) {
            return automation::kBadParameterCount;
        }
        // With no place for a result, the call succeeds without reading the row.
        if (result == nullptr) {
            return automation::kOk;
        }
        automation::variant_clear(*result);
        // row_ is always below rows.size(), because the enumerator creates rows only there.
        return to_variant(table_->rows[row_][static_cast<std::size_t>(id - 1)], *result);
    }

private:
    SharedTable table_;
    std::size_t row_;
};

class RowEnumerator final : public Object {
public:
    explicit RowEnumerator(SharedTable table) : table_(std::move(table)) {}

    // Count 0 with no elements returns kOk and fetches nothing.
    ResultCode next(std::uint32_t count, Variant* elements,
                    std::uint32_t* fetched) noexcept override {
        if (elements == nullptr && count > 0) {
            return automation::kInvalidArgument;
        }
        std::uint32_t done = 0;
        for (; done < count && position_ < table_->rows.size(); ++done, ++position_) {
            // If allocation fails, the loop stops before ++position_, so the next call retries the
            // same row.
            Object* row = new (std::nothrow) RowObject(table_, position_);
            if (row == nullptr) {
                break;
            }
            automation::variant_clear(elements[done]);
            elements[done].type = ValueType::object;
            elements[done].object = row;
        }
        if (fetched != nullptr) {
            *fetched = done;
        }
        // kFalse whenever fewer than count came back, whether the rows ran out or memory did.
        return done == count ? automation::kOk : automation::kFalse;
    }

protected:
    // Offers the enumerator interface but not dispatch.
    bool offers(Interface wanted) const noexcept override {
        return wanted == Interface::unknown || wanted == Interface::enumerator;
    }

private:
    SharedTable table_;
    std::size_t position_ = 0;
};

constexpr MemberId kCountMember = 1;

class ObjectSet final : public DispatchObject {
public:
    explicit ObjectSet(SharedTable table) : table_(std::move(table)) {}

    ResultCode member_id(std::u16string_view name, MemberId& id) noexcept override {
        if (equals_ignoring_ascii_case(name, std::u16string_view(u"Count"))) {
            id = kCountMember;
            return automation::kOk;
        }
        return automation::kUnknownName;
    }

    ResultCode invoke(MemberId id, unsigned flags, const InvokeParameters&, Variant* result,
                      ExceptionInfo*) noexcept override {
        // Both property reads and method calls reach Count and the enumerator.
        if ((flags & (automation::invoke_flags::property_get | automation::invoke_flags::method)) ==
            0) {
            return automation::kMemberNotFound;
        }
        // Each request gets a new enumerator starting at row 0.
        if (id == automation::kNewEnumMember) {
            Object* enumerator = new (std::nothrow) RowEnumerator(table_);
            if (enumerator == nullptr) {
                return automation::kOutOfMemory;
            }
            if (result == nullptr) {
                // Released here so an unwanted enumerator does not leak.
                enumerator->release();
                return automation::kOk;
            }
            automation::variant_clear(*result);
            result->type = ValueType::unknown;
            result->object = enumerator;
            return automation::kOk;
        }
        if (id == kCountMember) {
            if (result != nullptr) {
                automation::variant_clear(*result);
                result->type = ValueType::int32;
                // Clamped so row counts above int32 max report that maximum.
                result->int32 = static_cast<std::int32_t>(std::min<std::size_t>(
                    table_->rows.size(), std::numeric_limits<std::int32_t>::max()));
            }
            return automation::kOk;
        }
        return automation::kMemberNotFound;
    }

private:
    SharedTable table_;
};

constexpr MemberId kExecQueryMember = 1;

// An omitted optional argument arrives as an error variant carrying kParameterNotFound.
bool is_missing(const Variant& argument) {
    return argument.type == ValueType::error && argument.error == automation::kParameterNotFound;
}

class QueryServiceObject final : public DispatchObject {
public:
    explicit QueryServiceObject(std::shared_ptr<const QueryDataSource> source)
        : source_(std::move(source)) {}

    ResultCode member_id(std::u16string_view name, MemberId& id) noexcept override {
        if (equals_ignoring_ascii_case(name, std::u16string_view(u"ExecQuery"))) {
            id = kExecQueryMember;
            return automation::kOk;
        }
        return automation::kUnknownName;
    }

    ResultCode invoke(MemberId id, unsigned flags, const InvokeParameters& parameters,
                      Variant* result, ExceptionInfo*) noexcept override {
        if (id != kExecQueryMember || (flags & automation::invoke_flags::method) == 0) {
            return automation::kMemberNotFound;
        }
        // Takes the query and an optional language.
        if (parameters.count < 1 || parameters.count > 2 || parameters.arguments == nullptr) {
            return automation::kBadParameterCount;
        }
        // The last argument comes first.
        const Variant& query_argument = parameters.arguments[parameters.count - 1];
        // With two arguments, arguments[0] is the language and must convert to text equal to WQL
        // in any case; otherwise the call returns kInvalidQuery.
        if (parameters.count == 2 && !is_missing(parameters.arguments[0])) {
            Variant language;
            if (!automation::succeeded(automation::variant_change_type(
                    language, parameters.arguments[0], 0, ValueType::string))) {
                return automation::kTypeMismatch;
            }
            const std::u16string_view text(language.string,
                                           automation::bstring_length(language.string));
            const bool known = equals_ignoring_ascii_case(text, std::u16string_view(u"WQL"));
            automation::variant_clear(language);
            if (!known) {
                return kInvalidQuery;
            }
        }
        Variant query_text;
        if (!automation::succeeded(automation::variant_change_type(query_text, query_argument, 0,
                                                                   ValueType::string))) {
            return automation::kTypeMismatch;
        }
        // The automation text is UTF-16, but the parser works on UTF-8.
        const std::string text = utf16_to_utf8(
            std::u16string_view(query_text.string, automation::bstring_length(query_text.string)));
        automation::variant_clear(query_text);

        try {
            auto table = std::make_shared<QueryTable>();
            // A service bound while the slot was empty reports every class as invalid.
            const ResultCode ran = source_ ? run_query(*source_, text, *table) : kInvalidClass;
            if (!automation::succeeded(ran)) {
                return ran;
            }
            // Plain new throws bad_alloc on failure, which the handler below turns into
            // kOutOfMemory.
            Object* set = new ObjectSet(std::move(table));
            if (result == nullptr) {
                set->release();
                return automation::kOk;
            }
            automation::variant_clear(*result);
            result->type = ValueType::object;
            result->object = set;
            return automation::kOk;
        } catch (const std::bad_alloc&) {
            return automation::kOutOfMemory;
        } catch (...) {
            // A data source that fails to read its class.
            return automation::kFail;
        }
    }

private:
    // Fixed at bind time, so later calls to set_query_data_source do not affect this object.
    std::shared_ptr<const QueryDataSource> source_;
};

}  // namespace

std::shared_ptr<const QueryDataSource> set_query_data_source(
    std::shared_ptr<const QueryDataSource> source) {
    SourceSlot& slot = source_slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // The swap stores the new source and hands back the previous one.
    std::swap(slot.source, source);
    return source;
}

std::shared_ptr<const QueryDataSource> query_data_source() {
    SourceSlot& slot = source_slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // Copied under the lock, so the caller's pointer keeps the source alive even if it is replaced
    // afterward.
    return slot.source;
}

bool set_query_data_source_if_none(std::shared_ptr<const QueryDataSource> source) {
    SourceSlot& slot = source_slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // Stores the source only when the slot is empty, and reports whether it did.
    if (slot.source) {
        return false;
    }
    slot.source = std::move(source);
    return true;
}

// out is assigned only at the end, so any failure leaves it untouched.
ResultCode run_query(const QueryDataSource& source, std::string_view text, QueryTable& out) {
    const std::optional<Query> query = parse_query(text);
    if (!query) {
        return kInvalidQuery;
    }
    const std::optional<QueryTable> table = source.table(query->class_name);
    if (!table) {
        return kInvalidClass;
    }
    // Every column is resolved before any row is read, so an unknown property fails at once.
    std::vector<std::size_t> columns;
    for (const std::string& property : query->properties) {
        const std::optional<std::size_t> column = column_of(table->properties, property);
        if (!column) {
            return kInvalidQuery;
        }
        columns.push_back(*column);
    }
    std::optional<std::size_t> condition_column;
    if (query->condition) {
        condition_column = column_of(table->properties, query->condition->property);
        if (!condition_column) {
            return kInvalidQuery;
        }
    }

    QueryTable selected;
    // Output names keep the query's spelling and order. For example, table properties {Name, Size}
    // with "SELECT size FROM t WHERE name = 'a'" give columns {1} and condition column 0. A row
    // whose Name is "A" matches, and its output names are {"size"}.
    selected.properties = query->properties;
    for (const std::vector<QueryValue>& row : table->rows) {
        if (condition_column && !condition_holds(*query->condition, row.at(*condition_column))) {
            continue;
        }
        std::vector<QueryValue> values;
        values.reserve(columns.size());
        for (const std::size_t column : columns) {
            values.push_back(row.at(column));
        }
        selected.rows.push_back(std::move(values));
    }
    out = std::move(selected);
    return automation::kOk;
}

ResultCode bind_query_service(std::u16string_view moniker, Object** out) {
    if (out == nullptr) {
        return automation::kInvalidArgument;
    }
    *out = nullptr;
    const ResultCode parsed = parse_moniker(moniker);
    if (!automation::succeeded(parsed)) {
        return parsed;
    }
    // The data source is read from the slot once, here.
    Object* service = new (std::nothrow) QueryServiceObject(query_data_source());
    if (service == nullptr) {
        return automation::kOutOfMemory;
    }
    *out = service;
    return automation::kOk;
}

}  // namespace qv::platform
