# Every third-party library is taken as Debian 12 ships it.
find_package(PkgConfig REQUIRED)
# SQLCipher only: linking plain SQLite as well would make `PRAGMA key` a silent no-op.
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher)
pkg_check_modules(YAJL REQUIRED IMPORTED_TARGET yajl)
pkg_check_modules(CTEMPLATE REQUIRED IMPORTED_TARGET libctemplate)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS
    system thread filesystem regex date_time locale chrono timer)
if(TEVRIN_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()
