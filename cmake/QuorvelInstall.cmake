# Installation: the library, its header, a pkg-config file and a CMake package, laid out by
# GNUInstallDirs under the prefix given to cmake --install. The Mbed TLS libraries are the
# library's own business (recorded as its DT_NEEDED entries): consumers link quorvel-proxy.so only.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORVEL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QuorvelProxy)

set_target_properties(quorvel_proxy PROPERTIES EXPORT_NAME quorvel-proxy)
install(TARGETS quorvel_proxy EXPORT QuorvelProxyTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/quorvel_proxy.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT QuorvelProxyTargets
  NAMESPACE QuorvelProxy::
  DESTINATION ${QUORVEL_CMAKE_PACKAGE_DIR})
configure_package_config_file(cmake/QuorvelProxyConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QuorvelProxyConfig.cmake
  INSTALL_DESTINATION ${QUORVEL_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QuorvelProxyConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QuorvelProxyConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/QuorvelProxyConfigVersion.cmake
  DESTINATION ${QUORVEL_CMAKE_PACKAGE_DIR})

# The prefix is written relative to the .pc file's own folder, so that the file stays right for
# whatever prefix cmake --install is given, which is not known when the build is configured.
set(_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${_pc_dir})
  set(QUORVEL_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH _pc_to_prefix /quorvel-prefix/${_pc_dir} /quorvel-prefix)
  string(REGEX REPLACE "/$" "" _pc_to_prefix ${_pc_to_prefix})
  set(QUORVEL_PC_PREFIX "\${pcfiledir}/${_pc_to_prefix}")
endif()
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${_dir}})
    set(QUORVEL_PC_${_dir} ${CMAKE_INSTALL_${_dir}})
  else()
    set(QUORVEL_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
configure_file(cmake/quorvel-proxy.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quorvel-proxy.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvel-proxy.pc DESTINATION ${_pc_dir})

# The Python binding, where the module finds the library without being told: it looks for
# quorvel-proxy.so two folders above its own, that is in PREFIX/lib. Not in the Debian package,
# which would then have to depend on Python for a service that does not use it.
if(NOT QUORVEL_PACKAGE)
  install(FILES bindings/python/quorvel_proxy.py DESTINATION lib/python3/dist-packages)
endif()
