/*
 * Tests PropertyCollector by feeding it ScriptedProvider instances whose output each test writes
 * as a lambda over the PropertyBuilder. The collector runs the providers named in a request, in
 * request order, and puts what each builds under a root named "windows"; these tests pin down
 * which items survive, what happens to unknown or repeated names, and how a provider that misuses
 * the builder or throws is handled. Each test starts with a cleared capture log so the log checks
 * see only its own lines.
 */
#include "device/property_collector.hpp"

#include "core/exception.hpp"
#include "json/json_value.hpp"
#include "support/captured_log.hpp"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::device::v5 {
namespace {

using Script = std::function<void(PropertyBuilder&)>;

// A provider that plays a script against the builder it is given.
class ScriptedProvider : public PropertyProvider {
public:
    // Holds a name and a script; the script runs against whatever builder the collector passes in.
    ScriptedProvider(std::string name, Script script)
        : name_(std::move(name)), script_(std::move(script)) {}

    std::string name() const override { return name_; }
    // Counts calls to collect_properties so a test can show whether the collector ran this
    // provider at all.
    int runs = 0;

protected:
    // Counts before running the script, so a script that throws is still counted.
    void collect_properties(PropertyBuilder& builder) override {
        ++runs;
        script_(builder);
    }

private:
    std::string name_;
    Script script_;
};

const char* const kServer = "https://auth.example.test/api/5";

PropertyRequest request_for(std::vector<std::string> names) {
    PropertyRequest request;
    request.provider_names = std::move(names);
    return request;
}

// Collects for kServer and serialises the tree, so expectations can be written as exact JSON text.
std::string fingerprint(const PropertyCollector& collector, const PropertyRequest& request) {
    return qv::json::write_json_value(to_json(collector.collect(kServer, request)));
}

class PropertyCollectorTest : public ::testing::Test {
protected:
    void SetUp() override { qv::test::CapturedLog::instance().clear(); }

    // Registers the provider with the fixture's collector and returns it so a test can read runs
    // afterwards.
    boost::shared_ptr<ScriptedProvider> add(const std::string& name, Script script) {
        auto provider = boost::make_shared<ScriptedProvider>(name, std::move(script));
        collector.add_provider(provider);
        return provider;
    }

    std::vector<std::string> log() const { return qv::test::CapturedLog::instance().lines(); }

    PropertyCollector collector;
};

// Traced against the expectation: "gamma" comes first as requested; "missing" names no provider
// and is skipped without a log line; "alpha" is requested twice and appears twice; "empty" begins
// an item but adds nothing, so no item appears. Within gamma the first begin_item adds nothing and
// leaves no trace, the bare sub-item is kept with only its name, and the repeated key k1 keeps
// both values in order.
TEST_F(PropertyCollectorTest, BuildsTheFingerprintInRequestOrder) {
    add("alpha", [](PropertyBuilder& builder) {
        builder.begin_item();
        builder.add_property("k1", "v1");
        builder.add_property("k1", "v2");
    });
    add("empty", [](PropertyBuilder& builder) { builder.begin_item(); });
    add("gamma", [](PropertyBuilder& builder) {
        builder.begin_item();
        builder.begin_item();
        // server_uri() hands the provider the URI given to collect, here kServer.
        builder.add_property("uri", builder.server_uri());
        builder.begin_sub_item("bare child");
        builder.begin_sub_item("child");
        builder.add_sub_property("ck", "cv");
    });

    EXPECT_EQ(
        fingerprint(collector, request_for({"gamma", "missing", "alpha", "empty", "alpha"})),
        R"({"name":"windows","items":[)"
        R"({"name":"gamma","properties":[{"key":"uri","value":"https://auth.example.test/api/5"}],)"
        R"("items":[{"name":"bare child"},)"
        R"({"name":"child","properties":[{"key":"ck","value":"cv"}]}]},)"
        R"({"name":"alpha","properties":[{"key":"k1","value":"v1"},{"key":"k1","value":"v2"}]},)"
        R"({"name":"alpha","properties":[{"key":"k1","value":"v1"},{"key":"k1","value":"v2"}]}]})");
    EXPECT_TRUE(log().empty());
}

// An empty request, a request of unknown names only, and a provider that begins an item without
// properties all give the same bare root.
TEST_F(PropertyCollectorTest, RootWithoutItemsHasOnlyItsName) {
    add("alpha", [](PropertyBuilder& builder) { builder.begin_item(); });

    for (const auto& names : {std::vector<std::string>{}, std::vector<std::string>{"beta", "x"},
                              std::vector<std::string>{"alpha"}}) {
        EXPECT_EQ(fingerprint(collector, request_for(names)), R"({"name":"windows"})");
    }
    EXPECT_TRUE(log().empty());
}

TEST_F(PropertyCollectorTest, FailingProviderIsLoggedAndContributesNothing) {
    struct Case {
        const char* what;
        Script script;
        const char* logged;  // the end of the one log line
    };
    // The first three cases misuse the builder in different ways and all end with the same
    // message.
    const Case cases[] = {
        {"property before any item",
         [](PropertyBuilder& builder) { builder.add_property("k", "v"); },
         "Added a property without an item in the broken provider"},
        {"sub-item before any item",
         [](PropertyBuilder& builder) { builder.begin_sub_item("child"); },
         "Added a property without an item in the broken provider"},
        {"sub-property before any sub-item",
         [](PropertyBuilder& builder) {
             builder.begin_item();
             builder.add_sub_property("k", "v");
         },
         "Added a property without an item in the broken provider"},
        {"throws after two items",
         [](PropertyBuilder& builder) {
             // Two items are already built when the throw comes; the expectation below shows both
             // are discarded with the rest of this provider's output.
             builder.begin_item();
             builder.add_property("k", "v");
             builder.begin_item();
             builder.add_property("k", "w");
             QV_THROW(qv::WmiException, "query failed");
         },
         "query failed"},
        {"throws something that is no exception class",
         [](PropertyBuilder& builder) {
             builder.begin_item();
             builder.add_property("k", "v");
             // A thrown int is caught as well and logged as "Unknown exception".
             throw 42;
         },
         "Unknown exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qv::test::CapturedLog::instance().clear();
        // A fresh collector per case keeps one case's providers and output out of the next.
        PropertyCollector per_case;
        per_case.add_provider(
            boost::make_shared<ScriptedProvider>("before", [](PropertyBuilder& b) {
                b.begin_item();
                b.add_property("a", "1");
            }));
        per_case.add_provider(boost::make_shared<ScriptedProvider>("broken", c.script));
        per_case.add_provider(boost::make_shared<ScriptedProvider>("after", [](PropertyBuilder& b) {
            b.begin_item();
            b.add_property("b", "2");
        }));

        // The providers before and after the broken one are unaffected; only the broken one's item
        // is missing.
        EXPECT_EQ(fingerprint(per_case, request_for({"before", "broken", "after"})),
                  R"({"name":"windows","items":[)"
                  R"({"name":"before","properties":[{"key":"a","value":"1"}]},)"
                  R"({"name":"after","properties":[{"key":"b","value":"2"}]}]})");

        const std::vector<std::string> lines = log();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("400 Property provider exception: ", 0), 0u) << lines[0];
        const std::string logged = c.logged;
        EXPECT_NE(lines[0].find(logged), std::string::npos) << lines[0];
    }
}

// Two providers share a name; lookups and collection resolve to the one added first.
TEST_F(PropertyCollectorTest, FirstRegistrationOfANameWins) {
    auto first = add("same", [](PropertyBuilder& builder) {
        builder.begin_item();
        builder.add_property("from", "first");
    });
    auto second = add("same", [](PropertyBuilder& builder) {
        builder.begin_item();
        builder.add_property("from", "second");
    });

    EXPECT_EQ(collector.find_provider("same"), first);
    EXPECT_EQ(collector.find_provider("other"), nullptr);
    EXPECT_EQ(
        fingerprint(collector, request_for({"same"})),
        R"({"name":"windows","items":[{"name":"same","properties":[{"key":"from","value":"first"}]}]})");
    // The shadowed provider is never run.
    EXPECT_EQ(second->runs, 0);
}

// Nothing is cached between collections: each call runs the provider again, so the counter shows 1
// then 2.
TEST_F(PropertyCollectorTest, EveryCollectionRunsTheProvidersAgain) {
    int value = 0;
    auto counter = add("counter", [&value](PropertyBuilder& builder) {
        builder.begin_item();
        builder.add_property("n", std::to_string(++value));
    });
    const PropertyRequest request = request_for({"counter"});

    // properties holds key/value pairs, so second is the value "1" written by the first run.
    EXPECT_EQ(collector.collect(kServer, request).children.at(0).properties.at(0).second, "1");
    EXPECT_EQ(collector.collect(kServer, request).children.at(0).properties.at(0).second, "2");
    EXPECT_EQ(counter->runs, 2);
}

}  // namespace
}  // namespace qv::device::v5
