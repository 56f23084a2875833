#pragma once
// The system's ANSI code page, which picks the language of the texts the
// program composes itself. Linux has none: it is read off the locale the
// process was started in (LC_ALL, else LC_MESSAGES, else LANG, the first that
// is set and not empty):
//   zh_CN, zh_SG           936 (simplified Chinese)
//   zh_TW, zh_HK, zh_MO    950 (traditional Chinese)
//   anything else         1252
// TEVRIN_CODE_PAGE, when set, is the code page instead: a number from 1 to
// 65535 (any other value, the empty one included, throws std::invalid_argument
// naming the variable).

#include <string_view>

namespace qv::platform {

// Asked anew on every call.
unsigned ansi_code_page();

// The rule above for one locale name such as "zh_TW.UTF-8" or "C".
unsigned code_page_of_locale(std::string_view locale);

}  // namespace qv::platform
