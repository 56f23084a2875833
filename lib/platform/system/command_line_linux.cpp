/*
 * Reads this process's arguments from /proc/self/cmdline and splits the NUL-separated block into
 * one UTF-8 string per argument.
 */
#include "platform/system/command_line.hpp"

#include "platform/text/unicode.hpp"

#include <fstream>
#include <iterator>

namespace qv::platform {

std::vector<std::string> split_argument_block(std::string_view block) {
    std::vector<std::string> arguments;
    while (!block.empty()) {
        const std::size_t end = block.find('\0');
        arguments.push_back(sanitize_utf8(block.substr(0, end)));
        // Example: "ab\0c" gives "ab", skips past the NUL, then "c" with no NUL consumes the rest;
        // a trailing NUL adds no empty argument, but "a\0\0b" keeps an empty one.
        block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    }
    return arguments;
}

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) {
        return {};
    }
    // Binary and read whole, so embedded NULs survive as separators.
    const std::string block{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return split_argument_block(block);
}

}  // namespace qv::platform
