/*
 * Looks up the entry's bytes, length and key in the table by the enum value and passes them to
 * xor_unscramble; scrambled_path splits that result on '/'.
 */
#include "core/scrambled_strings.hpp"

#include "core/encoding.hpp"

namespace qv {

std::string scrambled_string(ScrambledString entry) {
    const detail::ScrambledEntry& stored = detail::kScrambledTable[static_cast<int>(entry)];
    return xor_unscramble(stored.bytes, stored.length, &stored.key);
}

std::vector<std::string> scrambled_path(ScrambledString entry) {
    return split_string(scrambled_string(entry), '/');
}

}  // namespace qv
