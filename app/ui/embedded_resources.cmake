# Compiles the edition's artwork and settings-page template (resources/artwork,
# resources/settings) into tevrin_ui as byte arrays, each followed by one zero
# byte that its size does not count.
set(resources "${PROJECT_SOURCE_DIR}/resources")
set(embedded_arrays "")
set(embedded_files "")

# Appends `static const unsigned char <name>[]` with the bytes of `file`.
function(embed_resource name file)
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    set(embedded_arrays "${embedded_arrays}const unsigned char ${name}[${size} + 1] = {${bytes}0x00};\n"
        PARENT_SCOPE)
    set(embedded_files ${embedded_files} "${file}" PARENT_SCOPE)
endfunction()

embed_resource(kLogoBytes "${resources}/artwork/logo.png")
embed_resource(kSpeechBubbleBytes "${resources}/artwork/speech_bubble.png")
embed_resource(kFaviconBytes "${resources}/artwork/favicon.ico")
embed_resource(kSettingsTemplateBytes "${resources}/settings/settings.html")
set(frame_table "")
foreach(frame RANGE 0 23)
    string(LENGTH "${frame}" frame_digits)
    if(frame_digits EQUAL 1)
        set(frame "0${frame}")
    endif()
    embed_resource(kTrayFrame${frame} "${resources}/artwork/tray/frame_${frame}.png")
    set(frame_table "${frame_table}    resource(kTrayFrame${frame}),\n")
endforeach()

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${embedded_files})
configure_file("${CMAKE_CURRENT_LIST_DIR}/embedded_resources.cpp.in"
    "${CMAKE_CURRENT_BINARY_DIR}/embedded_resources.cpp" @ONLY)
target_sources(tevrin_ui PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/embedded_resources.cpp")
