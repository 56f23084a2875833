#include "operations/setting.hpp"

#include <algorithm>

namespace config {
namespace {

// Only ASCII letters change, whatever locale the process runs in: the log file
// names must not depend on the user's language.
std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return text;
}

}  // namespace

Setting::Setting(const std::string& product_name, std::int32_t log_size)
    : name(product_name),
      log_file_name(ascii_lower(product_name + ".log")),
      old_log_file_name(ascii_lower(product_name + ".old.log")),
      log_size_limit(log_size) {}

}  // namespace config
