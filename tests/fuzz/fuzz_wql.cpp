// Reads arbitrary bytes as a query of the query service. A refused text must
// say why; an accepted one must read back the same from its own formatted text
// and run against a class without breaking its rows.
#include "platform/query/query_language.hpp"
#include "platform/query/query_service.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using qv::platform::QueryTable;
using qv::platform::QueryValue;

// One class "T" whose properties hold a value of every kind.
class Source : public qv::platform::QueryDataSource {
public:
    std::optional<QueryTable> table(std::string_view class_name) const override {
        if (class_name != "T") {
            return std::nullopt;
        }
        return QueryTable{{"A", "B", "C", "D"},
                          {{std::string("USB"), std::int64_t{4}, true, QueryValue()},
                           {QueryValue(), std::int64_t{-1}, false, std::string("x")}}};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<qv::platform::Query> query = qv::platform::parse_query(text, &error);
    if (!query) {
        if (error.empty()) {
            std::abort();
        }
        return 0;
    }
    if (query->properties.empty() || query->class_name.empty() ||
        (query->condition && query->condition->property.empty())) {
        std::abort();
    }
    if (qv::platform::parse_query(qv::platform::format_query(*query)) != query) {
        std::abort();
    }
    static const Source source;
    QueryTable out;
    if (qv::platform::run_query(source, text, out) == qv::platform::automation::kOk) {
        if (out.properties != query->properties || out.rows.size() > 2) {
            std::abort();
        }
        for (const auto& row : out.rows) {
            if (row.size() != out.properties.size()) {
                std::abort();
            }
        }
    }
    return 0;
}
