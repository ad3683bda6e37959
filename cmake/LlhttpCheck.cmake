# Finds llhttp 9 (the HTTP/1.x parser of the per-request mode) through its CMake package and
# refuses a build with an older header, whose strict checks differ.
find_package(llhttp CONFIG QUIET)
if(NOT llhttp_FOUND OR NOT TARGET llhttp::llhttp_shared)
  message(FATAL_ERROR
    "llhttp 9 not found through its CMake package (llhttp-config.cmake, target llhttp::llhttp_shared). "
    "Run scripts/install-deps.sh as root to install libllhttp-dev.")
endif()

include(CheckCSourceCompiles)
get_target_property(_llhttp_includes llhttp::llhttp_shared INTERFACE_INCLUDE_DIRECTORIES)
set(CMAKE_REQUIRED_INCLUDES ${_llhttp_includes})
check_c_source_compiles("
#include <llhttp.h>
#if LLHTTP_VERSION_MAJOR < 9
#error too old
#endif
int main(void) { return 0; }" QUORVEL_LLHTTP_HEADERS_9)
unset(CMAKE_REQUIRED_INCLUDES)
if(NOT QUORVEL_LLHTTP_HEADERS_9)
  message(FATAL_ERROR "The llhttp header found is older than 9; the proxy needs llhttp 9 (libllhttp-dev).")
endif()
message(STATUS "llhttp 9 found")
