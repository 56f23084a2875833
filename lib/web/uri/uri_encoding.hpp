#pragma once
// Percent-encoding of URI components and the byte classes it keeps as they are.

#include <string>
#include <string_view>

namespace qv::web {

// Byte classes of the query and path encoders (ASCII letters and digits only).
bool is_uri_char(char c);          // letter, digit or ! $ & ' ( ) * + , - . : ; = @ _ ~
bool is_query_char(char c);        // is_uri_char, "/" or "?"
bool is_query_name_char(char c);   // is_query_char but neither "&" nor "="
bool is_query_value_char(char c);  // is_query_char but not "&"

// Copies the bytes `keep` accepts and writes every other one as "%" and two
// upper-case hexadecimal digits.
std::string percent_encode(std::string_view text, bool (*keep)(char));
// Encodes what is not a URI character; a ":" in the first segment is encoded only
// when `encode_colon` is set (a relative path must not look like a scheme).
std::string percent_encode_path(std::string_view path, bool encode_colon);
// "%" with two hexadecimal digits becomes that byte; "+" stays "+".
std::string percent_decode(std::string_view text);

}  // namespace qv::web
