# The Debian package (cpack -G DEB, or the "package" target): the install rules' files under
# /usr, plus the systemd unit, the example configuration as a conffile and the Debian
# documentation files. Configure with -DQUORVEL_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=/usr;
# scripts/package.sh does that and checks the result.
if(NOT QUORVEL_PACKAGE)
  return()
endif()
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "QUORVEL_PACKAGE needs -DCMAKE_INSTALL_PREFIX=/usr (got ${CMAKE_INSTALL_PREFIX})")
endif()
# Debian 12 has neither Mbed TLS 3.6 nor llhttp: the package carries both inside its binaries.
if(NOT QUORVEL_MBEDTLS STREQUAL "bundled" OR NOT QUORVEL_LLHTTP STREQUAL "static")
  message(FATAL_ERROR "QUORVEL_PACKAGE needs -DQUORVEL_MBEDTLS=bundled -DQUORVEL_LLHTTP=static "
                      "(scripts/package.sh): its Depends must name Debian 12 packages only")
endif()
include(GNUInstallDirs)

set(QUORVEL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvel-proxy)
install(FILES packaging/quorvel-proxy.service DESTINATION /lib/systemd/system)
install(FILES packaging/config.json DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quorvel-proxy)
install(FILES packaging/quorvel-proxy.logrotate DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d RENAME quorvel-proxy)
install(FILES packaging/copyright README.md DESTINATION ${QUORVEL_DOC_DIR})
install(FILES host/README.md DESTINATION ${QUORVEL_DOC_DIR} RENAME README.program.md)

# Debian wants the changelog and the manual page compressed without a timestamp, so that
# rebuilds are identical.
function(quorvel_gzip source destination)
  get_filename_component(_name ${source} NAME)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/packaging/${_name}.gz)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
    COMMAND sh -c "gzip -9n -c '${CMAKE_CURRENT_SOURCE_DIR}/${source}' > '${_out}'"
    DEPENDS ${source} VERBATIM)
  add_custom_target(quorvel_gzip_${_name} ALL DEPENDS ${_out})
  install(FILES ${_out} DESTINATION ${destination})
endfunction()
quorvel_gzip(packaging/changelog ${QUORVEL_DOC_DIR})
quorvel_gzip(packaging/quorvel-proxy.1 ${CMAKE_INSTALL_MANDIR}/man1)

# The library is in the loader's path, so ldconfig runs after install and removal (a trigger,
# not a maintainer script call); the example configuration is a conffile, kept on upgrades.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/quorvel-proxy/config.json
${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/quorvel-proxy\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel-proxy)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quorvel-proxy developers <quorvel-proxy@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP/1.x reverse proxy as a shared library, with a service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "quorvel-proxy.so terminates TLS with Mbed TLS, routes each connection by its
Host header and longest path prefix, rewrites the forwarding headers, relays
bytes both ways and reports its state as one line of JSON. A host program
drives it through seven C functions.

This package holds the library with its header, pkg-config file and CMake
package, the quorvel-proxy program (with a status page and Prometheus
metrics on its admin endpoint), and the quorvel-proxy.service systemd unit
reading /etc/quorvel-proxy/config.json.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the shared libraries the binaries link (dpkg-shlibdeps): the C and C++ runtimes
# and cpp-httplib, all in Debian 12; Mbed TLS and llhttp are linked in (above).
# Beside them, procps for the unit's ExecReload (/bin/kill): it is not essential, and a minimal
# Debian system (debootstrap minbase, most container images) lacks it, so a reload would fail.
set(CPACK_DEBIAN_PACKAGE_DEPENDS procps)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles
  ${CMAKE_CURRENT_BINARY_DIR}/debian/triggers
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
