#pragma once
// Text from outside (a page's address, a proxy's answer, a host name) made safe
// for one log line. The log writes every message through it.

#include <string>
#include <string_view>

namespace qv {

// `text` with every control byte (below 0x20, and 0x7F) and the backslash
// written as an escape ("\r", "\n", "\t", "\\", "\x1b"), so that a peer can
// neither end a log line early nor forge the next one. Other bytes stay.
std::string printable_text(std::string_view text);

}  // namespace qv
