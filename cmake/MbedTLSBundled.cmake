# -DQUORVEL_MBEDTLS=bundled: Mbed TLS built from Debian's source package of the same version
# (scripts/fetch-mbedtls-source.sh puts it in third_party/mbedtls) with the additions in
# cmake/mbedtls_bundled_config.h, as static libraries linked into quorvel-proxy.so. The library's
# version script keeps every Mbed TLS symbol out of the shared library's exports.
set(QUORVEL_MBEDTLS_SOURCE_DIR "${PROJECT_SOURCE_DIR}/third_party/mbedtls" CACHE PATH
    "Mbed TLS source tree for QUORVEL_MBEDTLS=bundled")
if(NOT EXISTS "${QUORVEL_MBEDTLS_SOURCE_DIR}/include/mbedtls/build_info.h")
  message(FATAL_ERROR "No Mbed TLS source in ${QUORVEL_MBEDTLS_SOURCE_DIR}: "
                      "run scripts/fetch-mbedtls-source.sh (as root), or point QUORVEL_MBEDTLS_SOURCE_DIR at one.")
endif()

find_package(Threads REQUIRED)
set(ENABLE_PROGRAMS OFF CACHE BOOL "" FORCE)
set(ENABLE_TESTING OFF CACHE BOOL "" FORCE)
set(USE_STATIC_MBEDTLS_LIBRARY ON CACHE BOOL "" FORCE)
set(USE_SHARED_MBEDTLS_LIBRARY OFF CACHE BOOL "" FORCE)
set(MBEDTLS_FATAL_WARNINGS OFF CACHE BOOL "" FORCE)
set(DISABLE_PACKAGE_CONFIG_AND_INSTALL ON CACHE BOOL "" FORCE)
set(MBEDTLS_USER_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/mbedtls_bundled_config.h" CACHE FILEPATH "" FORCE)

# Compiled into a shared library, and nothing of it is for the outside to call.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_C_VISIBILITY_PRESET hidden)

# Debian's packaging leaves the third-party folder out of the build; the Everest target has to
# exist before the crypto library is defined, which then links it in.
set(MBEDTLS_DIR "${QUORVEL_MBEDTLS_SOURCE_DIR}")
add_subdirectory("${QUORVEL_MBEDTLS_SOURCE_DIR}/3rdparty/everest" "${CMAKE_BINARY_DIR}/mbedtls-everest" EXCLUDE_FROM_ALL)
add_subdirectory("${QUORVEL_MBEDTLS_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/mbedtls" EXCLUDE_FROM_ALL)

unset(CMAKE_POSITION_INDEPENDENT_CODE)
unset(CMAKE_C_VISIBILITY_PRESET)
file(STRINGS "${QUORVEL_MBEDTLS_SOURCE_DIR}/include/mbedtls/build_info.h" _version_line
     REGEX "^#define MBEDTLS_VERSION_STRING ")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" MbedTLS_VERSION "${_version_line}")
message(STATUS "Mbed TLS ${MbedTLS_VERSION}: bundled from ${QUORVEL_MBEDTLS_SOURCE_DIR}, Everest X25519 on")
