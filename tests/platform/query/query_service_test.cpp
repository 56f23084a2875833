/*
 * Exercises the query service at three levels. run_query answers query text against a
 * QueryDataSource into a QueryTable. bind_query_service turns a moniker string into a service
 * object, whose ExecQuery returns an object set that enumerates one object per row. The data
 * source is installed process-wide through set_query_data_source, so the object tests swap it with
 * ScopedSource and put the previous one back. Object::live_count taken before and after shows that
 * every object created along the way is released.
 */
#include "platform/query/query_service.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qv::platform {
namespace {

namespace automation = platform::automation;
using automation::Object;
using automation::Ref;
using automation::ResultCode;
using automation::Variant;

// Two disks, one on USB, one without a model. Class names are the source's to match.
class DiskSource : public QueryDataSource {
public:
    // Answers only these two spellings, so matching a class name regardless of case is the
    // source's job. Any other name gets nullopt, which run_query reports as kInvalidClass.
    std::optional<QueryTable> table(std::string_view class_name) const override {
        if (class_name != "Disk" && class_name != "DISK") {
            return std::nullopt;
        }
        QueryTable table;
        // Each row holds its values in the same order as these names.
        table.properties = {"Model", "InterfaceType", "Removable", "Index"};
        // The second row's Model is null, which feeds the IS NOT NULL case and the null cells in
        // the results.
        table.rows = {
            {std::string("SSD 860"), std::string("IDE"), false, std::int64_t{0}},
            {QueryValue(), std::string("USB"), true, std::int64_t{1}},
        };
        return table;
    }
};

// One query, the code run_query should return, and the names and rows expected in the output
// table. Refused queries expect both to be empty.
struct QueryCase {
    const char* text;
    ResultCode result;
    std::vector<std::string> properties;  // as the rows name them
    std::vector<std::vector<QueryValue>> rows;
};

// Names come back spelled as the query wrote them ("index", "MODEL"), though they match the source
// regardless of case. A filter with no matching row still returns kOk with no rows. An unknown
// class gives kInvalidClass, and an unknown property in SELECT or WHERE, or a malformed query,
// gives kInvalidQuery.
TEST(RunQuery, SelectsFiltersAndRefuses) {
    // A default QueryValue is the null that fills the missing Model cell.
    const QueryValue null;
    const std::vector<QueryCase> cases = {
        {"SELECT Model,Index FROM Disk",
         automation::kOk,
         {"Model", "Index"},
         {{std::string("SSD 860"), std::int64_t{0}}, {null, std::int64_t{1}}}},
        {"SELECT index,MODEL FROM DISK",
         automation::kOk,
         {"index", "MODEL"},
         {{std::int64_t{0}, std::string("SSD 860")}, {std::int64_t{1}, null}}},
        {"SELECT Index FROM Disk WHERE InterfaceType = 'USB'",
         automation::kOk,
         {"Index"},
         {{std::int64_t{1}}}},
        {"SELECT Index FROM Disk WHERE NOT InterfaceType = 'USB'",
         automation::kOk,
         {"Index"},
         {{std::int64_t{0}}}},
        {"SELECT Index FROM Disk WHERE Model IS NOT NULL",
         automation::kOk,
         {"Index"},
         {{std::int64_t{0}}}},
        {"SELECT Index FROM Disk WHERE Removable = 'True'",
         automation::kOk,
         {"Index"},
         {{std::int64_t{1}}}},
        {"SELECT Index FROM Disk WHERE Index = 5", automation::kOk, {"Index"}, {}},
        {"SELECT Index FROM Tape", kInvalidClass, {}, {}},
        {"SELECT Serial FROM Disk", kInvalidQuery, {}, {}},
        {"SELECT Index FROM Disk WHERE Serial IS NULL", kInvalidQuery, {}, {}},
        {"SELECT Index FROM Disk WHERE", kInvalidQuery, {}, {}},
    };
    const DiskSource source;
    for (const QueryCase& c : cases) {
        // out starts fresh for each case, so a refused query can be checked to leave it empty.
        QueryTable out;
        EXPECT_EQ(run_query(source, c.text, out), c.result) << c.text;
        EXPECT_EQ(out.properties, c.properties) << c.text;
        EXPECT_EQ(out.rows, c.rows) << c.text;
    }
}

// Installs a data source for its lifetime and restores the one set_query_data_source reports
// having replaced.
class ScopedSource {
public:
    explicit ScopedSource(std::shared_ptr<const QueryDataSource> source)
        : previous_(set_query_data_source(std::move(source))) {}
    // Restoring the old source keeps one test's source from reaching later tests in the same
    // process.
    ~ScopedSource() { set_query_data_source(previous_); }

private:
    std::shared_ptr<const QueryDataSource> previous_;
};

// Accepted forms: the bare prefix in any case, a security block before "!", and the local machine
// written as "." or as localhost with either slash. A named server gives kObjectUnavailable, and a
// namespace other than root\cimv2 gives kInvalidNamespace. An unclosed brace or a different prefix
// gives kInvalidMoniker.
TEST(BindQueryService, ReadsTheMonikerForms) {
    const std::map<std::u16string, ResultCode> cases = {
        {u"winmgmts:", automation::kOk},
        {u"WINMGMTS:root\\cimv2", automation::kOk},
        {u"winmgmts:{impersonationLevel=impersonate}!\\\\.\\root\\cimv2", automation::kOk},
        {u"winmgmts:{impersonationLevel=impersonate}!//localhost/ROOT/CIMV2", automation::kOk},
        {u"winmgmts:{impersonationLevel=impersonate}!\\\\server\\root\\cimv2",
         automation::kObjectUnavailable},
        {u"winmgmts:\\\\.\\root\\default", kInvalidNamespace},
        {u"winmgmts:{impersonationLevel=impersonate", automation::kInvalidMoniker},
        {u"queue:root\\cimv2", automation::kInvalidMoniker},
    };
    for (const auto& [moniker, expected] : cases) {
        Ref<Object> service;
        // The UTF-16 moniker is narrowed one unit at a time for the failure message, which is
        // enough for these ASCII cases.
        EXPECT_EQ(bind_query_service(moniker, service.out()), expected)
            << std::string(moniker.begin(), moniker.end());
        // A service object is handed out only when binding succeeds.
        EXPECT_EQ(static_cast<bool>(service), expected == automation::kOk);
    }
}

// Calls a member of an object with the given arguments (last argument first).
ResultCode call(Object* object, std::u16string_view member, unsigned flags,
                std::vector<Variant> arguments, Variant& result) {
    // Looks the member up by name first. A failed lookup's code is returned unchanged, so callers
    // see kUnknownName for a missing member.
    automation::MemberId id = 0;
    const ResultCode found = object->member_id(member, id);
    if (!automation::succeeded(found)) {
        return found;
    }
    // The arguments go in as given, with no named arguments. The calls here pass at most one
    // argument, so the reversed order never comes into play.
    const automation::InvokeParameters parameters{
        arguments.data(), static_cast<std::uint32_t>(arguments.size()), nullptr, 0};
    return object->invoke(id, flags, parameters, &result, nullptr);
}

// Builds a string Variant that owns a newly allocated bstring, which the caller must free with
// variant_clear.
Variant text(std::u16string_view value) {
    Variant v;
    v.type = automation::ValueType::string;
    v.string = automation::bstring_alloc(value.data(), value.size());
    return v;
}

// Member names are looked up regardless of case ("execquery", "MODEL"). Count is 2 for the two
// rows. The enumerator comes through the new-enum member and is then queried for the enumerator
// interface.
TEST(QueryServiceObject, AnswersAnObjectSetThatEnumeratesRowObjects) {
    const ScopedSource scoped(std::make_shared<DiskSource>());
    // Taken before the block, so the count can be checked to return here once every Ref and
    // Variant inside is released.
    const std::size_t live = Object::live_count();
    {
        Ref<Object> service;
        ASSERT_EQ(bind_query_service(u"winmgmts:", service.out()), automation::kOk);
        Variant query = text(u"SELECT Model,Removable FROM Disk");
        Variant set;
        ASSERT_EQ(call(service.get(), u"execquery", automation::invoke_flags::method, {query}, set),
                  automation::kOk);
        // The argument is freed before the set is used, so the set must not rely on the caller's
        // string.
        automation::variant_clear(query);
        ASSERT_EQ(set.type, automation::ValueType::object);

        Variant count;
        ASSERT_EQ(call(set.object, u"Count", automation::invoke_flags::property_get, {}, count),
                  automation::kOk);
        EXPECT_EQ(count.int32, 2);

        Variant enumerator_value;
        const automation::InvokeParameters none{};
        ASSERT_EQ(set.object->invoke(automation::kNewEnumMember, automation::invoke_flags::method,
                                     none, &enumerator_value, nullptr),
                  automation::kOk);
        Ref<Object> enumerator;
        ASSERT_EQ(
            enumerator_value.object->query(automation::Interface::enumerator, enumerator.out()),
            automation::kOk);
        // The Variant's reference is dropped once the Ref holds the interface on its own.
        automation::variant_clear(enumerator_value);

        Variant rows[3];
        std::uint32_t fetched = 0;
        // Three are asked for but only two rows exist, so next fills two slots and returns kFalse
        // for a short batch.
        EXPECT_EQ(enumerator->next(3, rows, &fetched), automation::kFalse);
        ASSERT_EQ(fetched, 2u);
        Variant model;
        ASSERT_EQ(call(rows[0].object, u"MODEL", automation::invoke_flags::property_get, {}, model),
                  automation::kOk);
        EXPECT_EQ(std::u16string(model.string, automation::bstring_length(model.string)),
                  u"SSD 860");
        automation::variant_clear(model);
        Variant removable;
        ASSERT_EQ(call(rows[1].object, u"Removable", automation::invoke_flags::property_get, {},
                       removable),
                  automation::kOk);
        // A boolean comes back as the automation boolean type holding kTrue, not as an integer.
        EXPECT_EQ(removable.type, automation::ValueType::boolean);
        EXPECT_EQ(removable.boolean, automation::kTrue);
        ASSERT_EQ(call(rows[1].object, u"Model", automation::invoke_flags::property_get, {}, model),
                  automation::kOk);
        // A null cell reads back as a null Variant rather than failing.
        EXPECT_EQ(model.type, automation::ValueType::null);
        // Only the selected properties are members.
        EXPECT_EQ(call(rows[0].object, u"Index", automation::invoke_flags::property_get, {}, model),
                  automation::kUnknownName);
        // All three slots are cleared, which relies on the unfilled third slot keeping its default
        // state.
        for (Variant& row : rows) {
            automation::variant_clear(row);
        }
        automation::variant_clear(set);

        // A refused query answers its code and no set.
        Variant bad = text(u"SELECT Model FROM Tape");
        Variant none_set;
        EXPECT_EQ(
            call(service.get(), u"ExecQuery", automation::invoke_flags::method, {bad}, none_set),
            kInvalidClass);
        // A refused query leaves the result Variant empty.
        EXPECT_EQ(none_set.type, automation::ValueType::empty);
        automation::variant_clear(bad);
    }
    // By now the service, set, enumerator and row objects must all be gone.
    EXPECT_EQ(Object::live_count(), live);
}

// With no source installed every class is unknown, so ExecQuery reports kInvalidClass.
TEST(QueryServiceObject, KnowsNoClassWithoutASource) {
    const ScopedSource scoped(nullptr);
    Ref<Object> service;
    ASSERT_EQ(bind_query_service(u"winmgmts:", service.out()), automation::kOk);
    Variant query = text(u"SELECT Model FROM Disk");
    Variant set;
    EXPECT_EQ(call(service.get(), u"ExecQuery", automation::invoke_flags::method, {query}, set),
              kInvalidClass);
    automation::variant_clear(query);
}

}  // namespace
}  // namespace qv::platform
