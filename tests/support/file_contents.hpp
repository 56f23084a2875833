#pragma once
// Whole files read and written byte for byte, for tests that prepare inputs on
// disk or look at what the code under test wrote.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qv::test {

// "" when the file cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or replaces the file.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Whether both files can be read and hold the same bytes; block by block, for
// programs of tens of megabytes.
inline bool same_contents(const std::filesystem::path& left, const std::filesystem::path& right) {
    std::ifstream a(left, std::ios::binary);
    std::ifstream b(right, std::ios::binary);
    std::vector<char> block_a(1 << 20);
    std::vector<char> block_b(1 << 20);
    while (a && b) {
        a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
        b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
        if (a.gcount() != b.gcount() ||
            !std::equal(block_a.begin(), block_a.begin() + a.gcount(), block_b.begin())) {
            return false;
        }
    }
    return a.eof() && b.eof();
}

}  // namespace qv::test
