/*
 * Checks the generated string table against the JSON data file under resources/strings.
 * data_file_entries reads that file with Boost's property tree, separately from whatever builds
 * the table, and each test compares the two sides. The tests check that entry i decodes to the
 * file's i-th text, that no stored bytes equal their decoded text, and that a few enumerators
 * decode to the entry of the same name. They also check that the path entries split into clean
 * segments and that texts sharing one namespace never repeat.
 */
#include "core/scrambled_strings.hpp"

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// One record of the data file: the name an enumerator carries and the text that enumerator must
// decode to.
struct Entry {
    std::string name;
    std::string text;
};

// The data file the table is built from, read independently of the generator.
std::vector<Entry> data_file_entries() {
    boost::property_tree::ptree document;
    boost::property_tree::read_json(TEVRIN_SOURCE_DIR "/resources/strings/scrambled.json",
                                    document);
    std::vector<Entry> entries;
    // The key of each child is not used; children are appended in file order, which the first test
    // relies on when it pairs index i with enumerator i.
    for (const auto& [ignored, entry] : document.get_child("entries")) {
        entries.push_back({entry.get<std::string>("name"), entry.get<std::string>("text")});
    }
    return entries;
}

TEST(ScrambledStrings, EveryEntryDecodesToItsDataFileText) {
    const std::vector<Entry> entries = data_file_entries();
    // Checking the count first makes a missing or extra entry fail once, instead of misaligning
    // every comparison that follows.
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(qv::kScrambledStringCount));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Casting the index to the enum assumes the enumerators run from 0 to the count minus one
        // in data-file order.
        EXPECT_EQ(qv::scrambled_string(static_cast<qv::ScrambledString>(i)), entries[i].text)
            << entries[i].name;
    }
}

TEST(ScrambledStrings, NoTextIsStoredInClear) {
    for (int i = 0; i < qv::kScrambledStringCount; ++i) {
        const auto& stored = qv::detail::kScrambledTable[i];
        const std::string text = qv::scrambled_string(static_cast<qv::ScrambledString>(i));
        // The raw stored bytes, taken at their recorded length, must differ from what they decode
        // to; equality would mean the text sits in the table unchanged.
        EXPECT_NE(std::string(stored.bytes, static_cast<std::size_t>(stored.length)), text) << text;
    }
}

TEST(ScrambledStrings, EnumeratorsFollowTheDataFile) {
    using qv::ScrambledString;
    // One enumerator is pinned to a literal; the others are compared with the data file by name.
    EXPECT_EQ(qv::scrambled_string(ScrambledString::pki_provider), "pki");
    const std::vector<Entry> entries = data_file_entries();
    const auto text_of = [&](const std::string& name) {
        for (const Entry& entry : entries) {
            if (entry.name == name) {
                return entry.text;
            }
        }
        // An absent name yields a marker text, so the comparison fails visibly instead of matching
        // by accident.
        return std::string("<missing>");
    };
    EXPECT_EQ(qv::scrambled_string(ScrambledString::challenge_providers),
              text_of("challenge_providers"));
    EXPECT_EQ(qv::scrambled_string(ScrambledString::wmi_output_o15), text_of("wmi_output_o15"));
    EXPECT_EQ(qv::scrambled_string(ScrambledString::server_properties),
              text_of("server_properties"));
}

TEST(ScrambledStrings, PathsAreSegmentsTheDataStoreCanMatch) {
    using qv::ScrambledString;
    for (const ScrambledString path :
         {ScrambledString::pki_pad_path, ScrambledString::pki_modulus_path,
          ScrambledString::pki_deleted_path_1, ScrambledString::pki_deleted_path_2}) {
        const std::vector<std::string> segments = qv::scrambled_path(path);
        ASSERT_GE(segments.size(), 1u);
        for (const std::string& segment : segments) {
            EXPECT_FALSE(segment.empty());
            // Each segment must be non-empty and contain none of ',', '%' or '_'.
            EXPECT_EQ(segment.find_first_of(",%_"), std::string::npos) << segment;
        }
    }
}

TEST(ScrambledStrings, TextsOfOneKindAreDistinct) {
    // Keys that share one JSON object or one provider map must not collide.
    const std::vector<std::vector<std::string>> groups = {
        {"challenge_providers", "challenge_parameters"},
        {"challenge_parameters_0", "challenge_parameters_1", "challenge_parameters_2",
         "challenge_parameters_3"},
        {"property_item_name", "property_item_properties", "property_item_children"},
        {"property_key", "property_value"},
    };
    const std::vector<Entry> entries = data_file_entries();
    // Both sets are seeded with reserved texts, so an entry that equals one of them fails, just as
    // a repeat among the selected entries does.
    std::set<std::string> provider_names = {"tevrin_i"};
    std::set<std::string> output_keys = {"name", "address"};
    for (const Entry& entry : entries) {
        if (entry.name.starts_with("wmi_name_") || entry.name.ends_with("_provider") ||
            entry.name == "server_properties") {
            // insert() returns false in .second when the text is already present, which marks a
            // duplicate.
            EXPECT_TRUE(provider_names.insert(entry.text).second) << entry.name;
        }
        if (entry.name.starts_with("wmi_output_") || entry.name == "bluetooth_signal_key") {
            EXPECT_TRUE(output_keys.insert(entry.text).second) << entry.name;
        }
    }
    for (const auto& group : groups) {
        std::set<std::string> texts;
        for (const std::string& name : group) {
            // found catches a group name that no entry has; a name listed twice in the file would
            // be inserted twice and flagged as a duplicate.
            bool found = false;
            for (const Entry& entry : entries) {
                if (entry.name == name) {
                    found = true;
                    EXPECT_TRUE(texts.insert(entry.text).second) << name;
                }
            }
            EXPECT_TRUE(found) << name;
        }
    }
}

}  // namespace
