#pragma once
// Whole-buffer gzip streams: the secure channel's message bodies travel compressed.

#include <cstddef>
#include <string>

namespace qv {

// The most gzip_decompress produces: its input comes from the network, and a
// small input may expand a thousandfold.
constexpr std::size_t kMaximumInflatedSize = 32 * 1024 * 1024;

// One gzip member (header, best compression, trailer), also for an empty input.
// Throws qv::GzipException.
std::string gzip_compress(const std::string& data);

// The data of the first gzip or zlib stream in `data`; what follows it is ignored.
// Throws qv::GzipException on damaged, truncated or foreign input, and on output
// larger than kMaximumInflatedSize.
std::string gzip_decompress(const std::string& data);

}  // namespace qv
