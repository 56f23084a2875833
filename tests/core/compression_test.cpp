/*
 * Checks gzip_compress and gzip_decompress against the gzip command-line tool in both directions,
 * on empty, text, binary and large inputs. It also checks what the decompressor accepts, refuses
 * and caps. zlib_stream makes zlib-wrapped or raw deflate streams directly with zlib for the
 * accept and refuse cases.
 */
#include "core/compression.hpp"

#include "core/exception.hpp"
#include "support/file_contents.hpp"
#include "support/peer_process.hpp"
#include "support/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

using qv::test::read_file;
using qv::test::write_file;

// Data of the shapes the channel compresses: nothing, text, binary with NULs, and
// more than one output step of both repetitive and varied bytes.
std::vector<std::string> samples() {
    std::string varied;
    // 200000 bytes from a multiplicative formula, so the data is not a simple repeat.
    for (int i = 0; i < 200000; ++i) {
        varied.push_back(static_cast<char>((i * 7919 + i / 13) % 256));
    }
    return {"", "hello", std::string("\0\x01\xff\0", 4), std::string(100000, 'a'), varied};
}

// In zlib, window_bits of 15 gives a zlib-wrapped stream and a negative value a raw deflate
// stream.
std::string zlib_stream(const std::string& data, int window_bits) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound plus slack lets one Z_FINISH call finish the whole stream, which the
    // Z_STREAM_END check expects.
    std::string output(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    output.resize(stream.total_out);
    deflateEnd(&stream);
    return output;
}

TEST(Gzip, GzipToolReadsCompressedData) {
    for (const std::string& data : samples()) {
        qv::test::ScratchDirectory folder;
        write_file(folder / "data.gz", qv::gzip_compress(data));
        // gzip -d replaces data.gz with data, the file read back below.
        const qv::test::PeerResult gzip = qv::test::run_peer({"gzip", "-d", folder / "data.gz"});
        ASSERT_EQ(gzip.exit_code, 0) << gzip.output;
        EXPECT_EQ(read_file(folder / "data"), data);
    }
}

TEST(Gzip, DecompressesWhatGzipToolWrote) {
    for (const std::string& data : samples()) {
        qv::test::ScratchDirectory folder;
        write_file(folder / "data", data);
        // gzip -9 replaces data with data.gz.
        const qv::test::PeerResult gzip = qv::test::run_peer({"gzip", "-9", folder / "data"});
        ASSERT_EQ(gzip.exit_code, 0) << gzip.output;
        EXPECT_EQ(qv::gzip_decompress(read_file(folder / "data.gz")), data);
    }
}

TEST(Gzip, AcceptsZlibStreamsAndIgnoresWhatFollowsTheFirstStream) {
    const std::string data = "zlib wrapped";
    EXPECT_EQ(qv::gzip_decompress(zlib_stream(data, 15)), data);
    EXPECT_EQ(qv::gzip_decompress(qv::gzip_compress(data) + "trailing junk"), data);
    // A second gzip member after the first is ignored, not appended.
    EXPECT_EQ(qv::gzip_decompress(qv::gzip_compress(data) + qv::gzip_compress("second")), data);
}

TEST(Gzip, RefusesDamagedTruncatedAndForeignInput) {
    const std::string good = qv::gzip_compress("some text that is long enough");
    std::string bad_crc = good;
    bad_crc[bad_crc.size() - 8] ^= 0x01;  // the trailer's CRC-32
    std::string bad_length = good;
    bad_length[bad_length.size() - 1] ^= 0x01;  // the trailer's length
    // The first ten bytes are only the gzip header. Raw deflate has no header and must be refused,
    // as must plain text and zeros.
    const std::string cases[] = {
        "",
        good.substr(0, good.size() - 1),
        good.substr(0, 10),
        bad_crc,
        bad_length,
        zlib_stream("raw deflate", -15),
        "plain text, not compressed",
        std::string(64, '\0'),
    };
    for (const std::string& input : cases) {
        // The input size in the message tells the cases apart.
        EXPECT_THROW(qv::gzip_decompress(input), qv::GzipException) << input.size();
    }
}

TEST(Gzip, InflatedOutputIsCapped) {
    const std::string at_limit(qv::kMaximumInflatedSize, '\0');
    // Exactly kMaximumInflatedSize bytes decompresses; one more byte throws.
    EXPECT_EQ(qv::gzip_decompress(qv::gzip_compress(at_limit)).size(), at_limit.size());
    const std::string bomb = qv::gzip_compress(at_limit + '\0');
    // The compressed form stays under 64 KiB, so the limit applies to inflated output, not input
    // size.
    EXPECT_LT(bomb.size(), 64u * 1024);
    EXPECT_THROW(qv::gzip_decompress(bomb), qv::GzipException);
}

}  // namespace
