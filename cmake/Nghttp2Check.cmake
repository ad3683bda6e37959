# Finds libnghttp2 (HTTP/2 framing, HPACK and stream state) through pkg-config: Debian 12's
# libnghttp2-dev 1.52 with the stream reset rate limit and the CONTINUATION bound.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 IMPORTED_TARGET libnghttp2>=1.52)
if(NOT NGHTTP2_FOUND)
  message(FATAL_ERROR "libnghttp2 1.52 or newer not found through pkg-config. "
    "Run scripts/install-deps.sh as root to install libnghttp2-dev.")
endif()
set(CMAKE_REQUIRED_INCLUDES ${NGHTTP2_INCLUDE_DIRS})
set(CMAKE_REQUIRED_LIBRARIES ${NGHTTP2_LINK_LIBRARIES})
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("
#include <nghttp2/nghttp2.h>
int main(void) {
  nghttp2_option *o = nullptr;
  nghttp2_option_set_stream_reset_rate_limit(o, 1, 1);
  nghttp2_option_set_max_continuations(o, 8);
  return 0;
}" QUORVEL_NGHTTP2_LIMITS)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NOT QUORVEL_NGHTTP2_LIMITS)
  message(FATAL_ERROR "The libnghttp2 found lacks nghttp2_option_set_stream_reset_rate_limit or "
    "nghttp2_option_set_max_continuations (Debian 12's 1.52.0-1+deb12u2 or later has both).")
endif()
message(STATUS "libnghttp2 ${NGHTTP2_VERSION} found")
