/*
 * Checks to_json of PropertyItem on hand-built trees, outside any collector. The name is always
 * written; "properties" appears only when the item has properties and "items" only when it has
 * children, nested items are written recursively, quotes in values are escaped, and empty values
 * and an empty name are kept as they are.
 */
#include "device/property_item.hpp"

#include "json/json_value.hpp"

#include <gtest/gtest.h>

namespace qv::device::v5 {
namespace {

std::string json_text(const PropertyItem& item) {
    return qv::json::write_json_value(to_json(item));
}

TEST(PropertyItemTest, JsonCarriesOnlyTheMembersAnItemHas) {
    const PropertyItem lonely("lonely");

    PropertyItem bluetooth("bluetooth");
    bluetooth.add_property("name", "Phone \"Ana\"");
    bluetooth.add_property("address", "");

    PropertyItem grandchild("grandchild");
    grandchild.add_property("k", "v");
    PropertyItem child("child");
    child.children.push_back(grandchild);
    PropertyItem parent("parent");
    parent.children.push_back(child);
    // A child with an empty name and nothing else is still written as {"name":""}.
    parent.children.push_back(PropertyItem(""));

    const struct {
        const PropertyItem& item;
        const char* expected;
    } cases[] = {
        {lonely, R"({"name":"lonely"})"},
        {bluetooth, R"({"name":"bluetooth","properties":[{"key":"name","value":"Phone \"Ana\""},)"
                    R"({"key":"address","value":""}]})"},
        {parent, R"({"name":"parent","items":[{"name":"child","items":[{"name":"grandchild",)"
                 R"("properties":[{"key":"k","value":"v"}]}]},{"name":""}]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_text(c.item), c.expected);
    }
}

}  // namespace
}  // namespace qv::device::v5
