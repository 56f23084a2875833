/*
 * Checks the tag-length-value encoding of payloads. tlv_append writes a 4-byte tag, a 4-byte
 * big-endian length and then the value. tlv_find walks the items by their lengths and returns the
 * first value with the asked-for tag. The damaged-buffer cases check that the walk stops at the
 * buffer's end, whatever lengths the items claim.
 */
#include "client_api/channel/tlv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

namespace qv::client_api {
namespace {

using namespace std::string_literals;

// Appends items in list order, so duplicates and empty values are kept as written.
std::string stream_of(std::initializer_list<std::pair<std::uint32_t, std::string>> items) {
    std::ostringstream stream;
    for (const auto& [tag, value] : items) {
        tlv_append(stream, tag, value);
    }
    return stream.str();
}

TEST(Tlv, WritesTagAndLengthBigEndianBeforeTheValue) {
    EXPECT_EQ(stream_of({{kTagStat, "status:0"}}), "STAT\0\0\0\x08status:0"s);
    // A tag is four bytes, here with a leading zero byte; the empty CSR value still gets its full
    // 8-byte header.
    EXPECT_EQ(stream_of({{kTagPki, "xy"}, {kTagCsr, ""}}), "\0PKI\0\0\0\x02xy\0CSR\0\0\0\0"s);
}

TEST(Tlv, FindsEachItemAfterTheOnesBeforeIt) {
    const std::string bytes = stream_of(
        {{kTagSetp, "{}"}, {kTagData, "{\"a\":1}"}, {kTagDeid, ""}, {kTagData, "second"}});
    EXPECT_EQ(tlv_find(bytes, kTagSetp), "{}");
    EXPECT_EQ(tlv_find(bytes, kTagData), "{\"a\":1}");  // the first of two

    // A present but empty item and a missing one are told apart by data(): it is non-null for the
    // first and null for the second.
    const std::string_view empty_item = tlv_find(bytes, kTagDeid);
    EXPECT_NE(empty_item.data(), nullptr);
    EXPECT_TRUE(empty_item.empty());
    const std::string_view missing = tlv_find(bytes, kTagChal);
    EXPECT_EQ(missing.data(), nullptr);
    EXPECT_TRUE(missing.empty());
}

struct DamagedCase {
    const char* name;
    std::string bytes;
    friend void PrintTo(const DamagedCase& damaged, std::ostream* out) { *out << damaged.name; }
};

class TlvDamaged : public ::testing::TestWithParam<DamagedCase> {};

// Whatever the buffer claims, the walk never reads outside it.
TEST_P(TlvDamaged, FindsNothingBeyondWhatTheBufferHolds) {
    const std::string bytes = GetParam().bytes;
    // A copy of exactly that size, so AddressSanitizer sees any read past it.
    const std::unique_ptr<char[]> exact(new char[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    // Every case expects no DATA item, which the search reports as a null data pointer.
    EXPECT_EQ(tlv_find(std::string_view(exact.get(), bytes.size()), kTagData).data(), nullptr);
}

// LengthOneTooLong claims 3 bytes but holds 2, and LengthNearFourGiB claims 0xffffffff. In
// TagInsideAnotherItemsValue, SETP's 9-byte value swallows the DATA header and leaves 1 byte, too
// few for a header. So any match must come from walking the items, not from a byte search.
INSTANTIATE_TEST_SUITE_P(
    Buffers, TlvDamaged,
    ::testing::Values(DamagedCase{"Empty", ""}, DamagedCase{"SevenBytes", "DATA\0\0\0"s},
                      DamagedCase{"LengthOneTooLong", "DATA\0\0\0\x03xy"s},
                      DamagedCase{"LengthNearFourGiB", "DATA\xff\xff\xff\xffxy"s},
                      DamagedCase{"TagInsideAnotherItemsValue", "SETP\0\0\0\x09{}DATA\0\0\0\0"s},
                      DamagedCase{"HeaderCutAfterAnItem", "SETP\0\0\0\x02{}DATA\0\0"s}),
    [](const auto& test_info) { return test_info.param.name; });

}  // namespace
}  // namespace qv::client_api
