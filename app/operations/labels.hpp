#pragma once
// The texts the program composes itself (balloons, the Bluetooth picker, the
// proxy settings page), in the language of the system's code page:
// simplified Chinese (936), traditional Chinese (950), else English.

#include <cstddef>
#include <string>

namespace tevrin {

struct Label {
    const char* key;
    const char* text;  // UTF-8
};

inline constexpr std::size_t kLabelCount = 25;

// The three tables, the same keys in the same order.
extern const Label kLabelsEnUs[kLabelCount];
extern const Label kLabelsZhHans[kLabelCount];
extern const Label kLabelsZhHant[kLabelCount];

// "zh_Hans", "zh_Hant" or "en_US", from the code page asked anew on each call.
std::string current_language();

// The text of the first entry whose key equals `key` exactly (case-sensitive);
// empty when there is none.
std::string find_label(const Label* table, std::size_t count, const char* key);

// The key's text in the current language; empty for an unknown key.
std::string get_label(const char* key);

// The label with "%1%" replaced by `argument`; a text without it comes back
// unchanged, and an unknown key gives the empty text.
std::string format_label(const std::string& key, const std::string& argument);

}  // namespace tevrin
