# Build settings shared by every target of the project.
add_library(tevrin_build_options INTERFACE)
target_compile_options(tevrin_build_options INTERFACE -Wall -Wextra -Werror
    -Wshadow -Wconversion -Wsign-conversion -Wpedantic -Wold-style-cast -Wnon-virtual-dtor
    # GCC 12 reports std::string appends as overlapping copies at -O2 (a known
    # false positive of its -Wrestrict), which would stop every optimised build.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
target_compile_definitions(tevrin_build_options INTERFACE
    BOOST_BIND_GLOBAL_PLACEHOLDERS
    BOOST_ALLOW_DEPRECATED_HEADERS
    OPENSSL_API_COMPAT=30000
    OPENSSL_NO_DEPRECATED)
# A sanitized test program is some 240 MB, most of it the relocations of the
# sanitizers' tables and debugging sections; with some sixty of them a test build
# would not fit a modest disk. Packed relative relocations (glibc 2.36) and
# compressed debugging sections, which gdb and the sanitizers' symbolizer read,
# bring each to about 140 MB and the objects to half their size.
target_compile_options(tevrin_build_options INTERFACE $<$<CONFIG:Debug>:-gz>)
target_link_options(tevrin_build_options INTERFACE $<$<CONFIG:Debug>:-gz> -Wl,-z,pack-relative-relocs)
if(TEVRIN_TSAN AND (TEVRIN_SANITIZE OR TEVRIN_FUZZ))
    message(FATAL_ERROR "TEVRIN_TSAN excludes TEVRIN_SANITIZE and TEVRIN_FUZZ: "
        "ThreadSanitizer cannot share a program with AddressSanitizer")
endif()
if(TEVRIN_SANITIZE)
    target_compile_options(tevrin_build_options INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(tevrin_build_options INTERFACE -fsanitize=address,undefined)
endif()
if(TEVRIN_TSAN)
    # GCC warns that TSan does not model the fences Boost.Asio puts around a
    # handler; each stands beside a lock of its queue, which TSan does see.
    target_compile_options(tevrin_build_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer
        $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
    target_link_options(tevrin_build_options INTERFACE -fsanitize=thread)
endif()

# tevrin_library(<name> [DEPS <targets>...] [EXCLUDE <sub-folders>...])
# One library per folder: every .cpp beside this CMakeLists.txt (recursively)
# forms the target `tevrin_<name>`; headers are included as "<folder>/<file>.hpp"
# relative to lib/ or app/. Sub-folders named in EXCLUDE build targets of their own.
function(tevrin_library name)
    cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    foreach(excluded IN LISTS ARG_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${excluded}/")
    endforeach()
    get_filename_component(root "${CMAKE_CURRENT_SOURCE_DIR}" DIRECTORY)
    if(sources)
        add_library(tevrin_${name} STATIC ${sources})
        set(scope PUBLIC)
    else()
        add_library(tevrin_${name} INTERFACE)
        set(scope INTERFACE)
    endif()
    target_include_directories(tevrin_${name} ${scope} "${root}")
    target_link_libraries(tevrin_${name} ${scope} tevrin_build_options ${ARG_DEPS})
endfunction()

# tevrin_tests(<library> [DEPS <targets>...] [RESOURCE_LOCK <name>])
# Every *_test.cpp in this folder and its sub-folders becomes its own test
# program, so a failing unit never hides another one. A test finds its data
# files in the `data` folder beside it. RESOURCE_LOCK keeps the folder's tests
# from running at the same time as others that take the same lock.
function(tevrin_tests library)
    cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "DEPS" ${ARGN})
    set(lock "")
    if(ARG_RESOURCE_LOCK)
        set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
    foreach(test_source IN LISTS tests)
        get_filename_component(stem "${test_source}" NAME_WE)
        get_filename_component(test_folder "${test_source}" DIRECTORY)
        set(target "${library}_${stem}")
        add_executable(${target} "${test_source}")
        target_link_libraries(${target} PRIVATE tevrin_${library} ${ARG_DEPS}
            GTest::gtest GTest::gtest_main GTest::gmock)
        target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
        target_compile_definitions(${target} PRIVATE
            TEVRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
            TEVRIN_TEST_DATA_DIR="${test_folder}/data")
        # Listing a sanitized program's tests takes a tenth of a second, but on a
        # machine still busy linking it can pass CMake's five-second default,
        # which ends the whole run before any test starts.
        gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
            PROPERTIES LABELS ${library} TIMEOUT 300 ${lock})
    endforeach()
endfunction()

if(TEVRIN_FUZZ)
    # Libraries carry coverage instrumentation; only the fuzz programs link libFuzzer's main.
    # Undefined behaviour stops the program like a crash, so that libFuzzer keeps
    # the input and the run fails; recovered, it is only a line in the output.
    target_compile_options(tevrin_build_options INTERFACE
        -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
    target_link_options(tevrin_build_options INTERFACE -fsanitize=address,undefined)
endif()

# tevrin_fuzzer(<name> <source> DEPS <targets>...): a libFuzzer program `fuzz_<name>`.
function(tevrin_fuzzer name source)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    add_executable(fuzz_${name} "${source}")
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()
