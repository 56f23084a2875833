# Compiles the local servers' TLS identity (resources/tls) into tevrin_web.
set(tls_folder "${PROJECT_SOURCE_DIR}/resources/tls")
set(tls_files "${tls_folder}/leaf.pem" "${tls_folder}/intermediate.pem" "${tls_folder}/leaf-key.pem")
file(READ "${tls_folder}/leaf.pem" TLS_CERTIFICATE)
file(READ "${tls_folder}/intermediate.pem" TLS_CHAIN_CERTIFICATE)
file(READ "${tls_folder}/leaf-key.pem" TLS_PRIVATE_KEY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tls_files})
configure_file("${CMAKE_CURRENT_LIST_DIR}/tls_identity_data.cpp.in"
    "${CMAKE_CURRENT_BINARY_DIR}/tls_identity_data.cpp" @ONLY)
target_sources(tevrin_web PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/tls_identity_data.cpp")
