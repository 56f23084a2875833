#include "operations/setting.hpp"

#include "platform/text/ascii.hpp"

namespace config {

// Only ASCII letters change, whatever locale the process runs in: the log file
// names must not depend on the user's language.
Setting::Setting(const std::string& product_name, std::int32_t log_size)
    : name(product_name),
      log_file_name(qv::platform::ascii_lower_case<char>(product_name + ".log")),
      old_log_file_name(qv::platform::ascii_lower_case<char>(product_name + ".old.log")),
      log_size_limit(log_size) {}

}  // namespace config
