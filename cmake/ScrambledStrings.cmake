# tevrin_scrambled_strings(<target> <json file>)
# Compiles the texts of <json file> ({"entries": [{"name": ..., "text": ...}]}) into
# <target> as a table of XOR-scrambled bytes, one key byte per entry, and
# generates the header "core/scrambled_string_id.hpp" with one enumerator per
# entry, named after the entry. Runs at configure time and again when the file
# changes; outputs are rewritten only when their content changes.
function(tevrin_scrambled_strings target json_file)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${json_file}")
    file(READ "${json_file}" json)
    string(JSON count LENGTH "${json}" entries)
    if(count EQUAL 0)
        message(FATAL_ERROR "${json_file}: no entries")
    endif()
    math(EXPR last "${count} - 1")

    set(enumerators "")
    set(rows "")
    set(seen "")
    foreach(index RANGE ${last})
        string(JSON name GET "${json}" entries ${index} name)
        string(JSON text GET "${json}" entries ${index} text)
        if(NOT name MATCHES "^[a-z][a-z0-9_]*$")
            message(FATAL_ERROR "${json_file}: \"${name}\" is not a lower-case identifier")
        endif()
        if(name IN_LIST seen)
            message(FATAL_ERROR "${json_file}: \"${name}\" is given twice")
        endif()
        list(APPEND seen "${name}")
        if(text STREQUAL "")
            message(FATAL_ERROR "${json_file}: \"${name}\" has no text")
        endif()
        # The data store matches paths with LIKE: no wildcard, and no comma.
        if(name MATCHES "_path$" AND text MATCHES "[,%_]")
            message(FATAL_ERROR "${json_file}: path \"${name}\" may not contain , % or _")
        endif()

        # A key byte that differs between entries and is never 0 (which would
        # leave the text readable).
        string(MD5 digest "${name}")
        string(SUBSTRING "${digest}" 0 2 key)
        math(EXPR key "0x${key} | 0x01" OUTPUT_FORMAT HEXADECIMAL)

        string(HEX "${text}" hex)
        string(LENGTH "${hex}" hex_length)
        math(EXPR length "${hex_length} / 2")
        math(EXPR last_byte "${length} - 1")
        set(bytes "")
        foreach(offset RANGE ${last_byte})
            math(EXPR position "${offset} * 2")
            string(SUBSTRING "${hex}" ${position} 2 byte)
            math(EXPR scrambled "0x${byte} ^ ${key}" OUTPUT_FORMAT HEXADECIMAL)
            string(SUBSTRING "${scrambled}" 2 -1 digits)
            string(LENGTH "${digits}" digit_count)
            if(digit_count EQUAL 1)
                set(digits "0${digits}")
            endif()
            string(APPEND bytes "\\x${digits}")
        endforeach()
        string(APPEND enumerators "    ${name},\n")
        string(APPEND rows "    {\"${bytes}\", ${length}, static_cast<char>(${key})},\n")
    endforeach()

    set(generated "${CMAKE_CURRENT_BINARY_DIR}/generated")
    file(CONFIGURE OUTPUT "${generated}/core/scrambled_string_id.hpp" CONTENT
"#pragma once
// Generated from resources/strings/scrambled.json; edit that file instead.

namespace qv {

enum class ScrambledString : int {
${enumerators}};

inline constexpr int kScrambledStringCount = ${count};

namespace detail {

struct ScrambledEntry {
    const char* bytes;
    int length;
    char key;
};

extern const ScrambledEntry kScrambledTable[kScrambledStringCount];

}  // namespace detail
}  // namespace qv
" @ONLY)
    file(CONFIGURE OUTPUT "${generated}/scrambled_string_table.cpp" CONTENT
"// Generated from resources/strings/scrambled.json; edit that file instead.
#include \"core/scrambled_string_id.hpp\"

namespace qv::detail {

const ScrambledEntry kScrambledTable[kScrambledStringCount] = {
${rows}};

}  // namespace qv::detail
" @ONLY)
    target_sources(${target} PRIVATE "${generated}/scrambled_string_table.cpp")
    target_include_directories(${target} PUBLIC "${generated}")
endfunction()
