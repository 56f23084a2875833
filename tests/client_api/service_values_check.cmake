# Runs the build's service-values step on one file, as a configure would, and
# prints what it generated: cmake -DSOURCE_DIR= -DVALUES= -DBUILD_TYPE= -DOUTPUT= -P
include("${SOURCE_DIR}/cmake/ServiceValues.cmake")
tevrin_service_values(VALUES "${VALUES}"
    TEST_VALUES "${SOURCE_DIR}/resources/service/service.json"
    BUILD_TYPE "${BUILD_TYPE}"
    TEMPLATE "${SOURCE_DIR}/lib/client_api/service_values.cpp.in"
    OUTPUT "${OUTPUT}")
file(READ "${OUTPUT}" generated)
message("${generated}")
