#pragma once
// Whole files read and written byte for byte, for tests that prepare inputs on
// disk or look at what the code under test wrote.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace qv::test
