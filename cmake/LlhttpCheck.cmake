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

# QUORVEL_LLHTTP=static links Debian's own static archive of the same package (libllhttp.a of
# libllhttp-dev, position-independent) into the library, for the Debian package, whose target
# system (Debian 12) has no llhttp; the default links the shared library.
set(QUORVEL_LLHTTP "shared" CACHE STRING "llhttp to link: 'shared' (libllhttp.so) or 'static' (libllhttp.a, both of libllhttp-dev)")
set_property(CACHE QUORVEL_LLHTTP PROPERTY STRINGS shared static)
if(QUORVEL_LLHTTP STREQUAL "static")
  get_target_property(_llhttp_shared_file llhttp::llhttp_shared IMPORTED_LOCATION_RELEASE)
  get_filename_component(_llhttp_dir "${_llhttp_shared_file}" DIRECTORY)
  if(NOT EXISTS "${_llhttp_dir}/libllhttp.a")
    message(FATAL_ERROR "QUORVEL_LLHTTP=static: no ${_llhttp_dir}/libllhttp.a (libllhttp-dev ships it)")
  endif()
  add_library(quorvel_llhttp_static STATIC IMPORTED)
  set_target_properties(quorvel_llhttp_static PROPERTIES
    IMPORTED_LOCATION "${_llhttp_dir}/libllhttp.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_llhttp_includes}")
  set(QUORVEL_LLHTTP_LIB quorvel_llhttp_static)
elseif(QUORVEL_LLHTTP STREQUAL "shared")
  set(QUORVEL_LLHTTP_LIB llhttp::llhttp_shared)
else()
  message(FATAL_ERROR "QUORVEL_LLHTTP must be 'shared' or 'static', not '${QUORVEL_LLHTTP}'")
endif()
message(STATUS "llhttp 9 found, linked ${QUORVEL_LLHTTP}")
