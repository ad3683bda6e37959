# Finds Mbed TLS 3.6 through its CMake package and refuses a build without the features the
# proxy relies on: TLS 1.3 and the pthread threading layer (shared generator and key).
find_package(Threads REQUIRED)
find_package(MbedTLS 3.6 CONFIG QUIET)
if(NOT MbedTLS_FOUND)
  message(FATAL_ERROR
    "Mbed TLS 3.6 or newer (3.x) not found through its CMake package (MbedTLSConfig.cmake). "
    "Found version: '${MbedTLS_VERSION}'. Run scripts/install-deps.sh as root to install it.")
endif()

include(CheckCXXSourceCompiles)
get_target_property(_mbedtls_includes MbedTLS::mbedtls INTERFACE_INCLUDE_DIRECTORIES)
if(_mbedtls_includes)
  set(CMAKE_REQUIRED_INCLUDES ${_mbedtls_includes})
endif()

function(quorvel_require_mbedtls_feature feature)
  check_cxx_source_compiles("
#include <mbedtls/build_info.h>
#if !defined(${feature})
#error ${feature} missing
#endif
int main() { return 0; }" QUORVEL_HAS_${feature})
  if(NOT QUORVEL_HAS_${feature})
    message(FATAL_ERROR "Mbed TLS was built without ${feature}; the proxy needs it. "
                        "Install a build that enables it (scripts/install-deps.sh).")
  endif()
endfunction()

check_cxx_source_compiles("
#include <mbedtls/build_info.h>
#if MBEDTLS_VERSION_NUMBER < 0x03060000
#error too old
#endif
int main() { return 0; }" QUORVEL_MBEDTLS_HEADERS_3_6)
if(NOT QUORVEL_MBEDTLS_HEADERS_3_6)
  message(FATAL_ERROR "The Mbed TLS headers found are older than 3.6; the proxy needs 3.6.")
endif()
foreach(feature MBEDTLS_THREADING_C MBEDTLS_THREADING_PTHREAD MBEDTLS_SSL_PROTO_TLS1_3 MBEDTLS_SSL_PROTO_TLS1_2 MBEDTLS_SSL_SRV_C)
  quorvel_require_mbedtls_feature(${feature})
endforeach()
message(STATUS "Mbed TLS ${MbedTLS_VERSION}: threading, TLS 1.2 and TLS 1.3 server support present")
