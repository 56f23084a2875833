# tevrin_service_values(VALUES <json> TEST_VALUES <json> BUILD_TYPE <type>
#                       TEMPLATE <in> OUTPUT <cpp>)
# Turns the values shared with the authentication service, and the hosts the
# edition reaches by default, into constants: checks each member's size and
# form, and says loudly when a build meant for users is given the test values,
# whose private halves are in the repository and whose hosts exist nowhere.
# Runs in a configure and in script mode (cmake -P), so tests can drive it.
function(tevrin_service_values)
    cmake_parse_arguments(ARG "" "VALUES;TEST_VALUES;BUILD_TYPE;TEMPLATE;OUTPUT" "" ${ARGN})
    if(NOT EXISTS "${ARG_VALUES}")
        message(FATAL_ERROR "Service values file not found: ${ARG_VALUES}")
    endif()
    file(READ "${ARG_VALUES}" service_json)
    file(READ "${ARG_TEST_VALUES}" test_json)

    string(JSON SERVER_KEY_ID ERROR_VARIABLE missing GET "${service_json}" server_key_id)
    if(missing)
        message(FATAL_ERROR "${ARG_VALUES}: ${missing}")
    endif()
    set(shared_with_tests "")
    foreach(member_and_size IN ITEMS server_public_key:294 encryption_key_mask:32 mac_key_mask:32
            certificate_key_digest:32 credential_piece_a:44 credential_piece_b:44 credential_key:10)
        string(REPLACE ":" ";" member_and_size "${member_and_size}")
        list(GET member_and_size 0 member)
        list(GET member_and_size 1 size)
        math(EXPR digits "${size} * 2")
        string(REPEAT "[0-9a-f]" ${digits} hex_form)
        _tevrin_service_member(${member} "^${hex_form}$" "${size} bytes in lower-case hex")
        string(TOUPPER "${member}" name)
        string(REGEX REPLACE "(..)" "0x\\1," ${name} "${${name}}")
    endforeach()

    # The hosts the agent reaches without being told: the service's own endpoint
    # and the two update locations. The self-update trusts the system's
    # certificate authorities, so whoever holds one of these names can publish
    # an update: a build names hosts its maker owns, and the test values name
    # hosts under ".example", which nobody can hold.
    set(label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
    foreach(member IN ITEMS api_host update_default_host update_fallback_host)
        _tevrin_service_member(${member} "^${label}(\\.${label})+$" "a lower-case host name")
    endforeach()

    if(shared_with_tests AND ARG_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
        list(JOIN shared_with_tests ", " members)
        message(WARNING "This ${ARG_BUILD_TYPE} build embeds the TEST service values "
            "(${members}) of ${ARG_VALUES}. The test keys' private halves are public in "
            "the repository, so the agent it makes would trust anyone who has them, and "
            "the test host names reach no service and no update. Give the real "
            "service's values with -DTEVRIN_SERVICE_VALUES=<file> "
            "(resources/service/README.md).")
    endif()
    configure_file("${ARG_TEMPLATE}" "${ARG_OUTPUT}" @ONLY)
endfunction()

# _tevrin_service_member(<member> <form> <what>), inside tevrin_service_values:
# sets the variable named <member> in upper case to the member of the service
# values, stops the configure with "<member> must be <what>" when it is missing
# or does not match the regular expression <form>, and adds it to
# shared_with_tests when the test values hold the same.
function(_tevrin_service_member member form what)
    string(JSON value ERROR_VARIABLE missing GET "${service_json}" ${member})
    if(missing OR NOT value MATCHES "${form}")
        message(FATAL_ERROR "${ARG_VALUES}: ${member} must be ${what}")
    endif()
    string(JSON test_value GET "${test_json}" ${member})
    if(value STREQUAL test_value)
        set(shared_with_tests ${shared_with_tests} ${member} PARENT_SCOPE)
    endif()
    string(TOUPPER "${member}" name)
    set(${name} "${value}" PARENT_SCOPE)
endfunction()
