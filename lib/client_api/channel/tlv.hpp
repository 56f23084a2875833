#pragma once
// The item stream inside the channel's payloads: a 4-byte big-endian tag, a 4-byte
// big-endian length and that many value bytes, item after item without gaps.

#include <cstdint>
#include <ostream>
#include <string_view>

namespace qv::client_api {

// Tags are four ASCII letters read big-endian; three-letter tags lead with a zero.
constexpr std::uint32_t kTagStat = 0x53544154;  // "STAT": reply status parameters
constexpr std::uint32_t kTagChal = 0x4348414C;  // "CHAL": challenge / fingerprint
constexpr std::uint32_t kTagData = 0x44415441;  // "DATA": application message
constexpr std::uint32_t kTagDeid = 0x44454944;  // "DEID": new device id
constexpr std::uint32_t kTagPers = 0x50455253;  // "PERS": value to persist
constexpr std::uint32_t kTagPki = 0x00504B49;   // "PKI"
constexpr std::uint32_t kTagCsr = 0x00435352;   // "CSR"
constexpr std::uint32_t kTagSetp = 0x53455450;  // "SETP": server properties

void tlv_append(std::ostream& stream, std::uint32_t tag, std::string_view value);

// The value of the first item with `tag`. Walking stops at a header that does not
// fit or at an item whose length runs past the end: nothing beyond is trusted.
// Nothing found gives a view with a null data pointer; a present empty item gives
// an empty view that points into `bytes`.
std::string_view tlv_find(std::string_view bytes, std::uint32_t tag);

}  // namespace qv::client_api
