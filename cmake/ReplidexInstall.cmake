# Install rules: libraries, public headers, the CMake package, pkg-config
# files, the tool with its man page and completion, and the service unit.
include(CMakePackageConfigHelpers)
set(REPLIDEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Replidex)
set(REPLIDEX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The public headers are those under include/replidex/; the private ones
# beside the sources are not installed.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/replidex/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/replidex
        FILES_MATCHING PATTERN "*.h")
set(_replidex_targets replidex)
if(TARGET replidex_firebird)
  # The provider's public headers; FbClient.h (the Firebird client's own
  # headers) stays inside the library.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/providers/firebird/include/replidex/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/replidex
          FILES_MATCHING PATTERN "*.h")
  list(APPEND _replidex_targets replidex_firebird)
endif()
install(TARGETS ${_replidex_targets} EXPORT ReplidexTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT ReplidexTargets NAMESPACE Replidex:: DESTINATION ${REPLIDEX_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ReplidexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ReplidexConfig.cmake INSTALL_DESTINATION ${REPLIDEX_CMAKE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ReplidexConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ReplidexConfig.cmake ${PROJECT_BINARY_DIR}/ReplidexConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/FindSodium.cmake ${PROJECT_SOURCE_DIR}/cmake/FindFirebird.cmake
        DESTINATION ${REPLIDEX_CMAKE_DIR})

# pkg-config files find the prefix from their own place, so that the tree
# can be installed or moved anywhere.
file(RELATIVE_PATH REPLIDEX_PC_TO_PREFIX /prefix/${REPLIDEX_PC_DIR} /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/replidex-core.pc.in ${PROJECT_BINARY_DIR}/replidex-core.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/replidex-core.pc DESTINATION ${REPLIDEX_PC_DIR})
if(TARGET replidex_firebird)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/replidex.pc.in ${PROJECT_BINARY_DIR}/replidex.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/replidex.pc DESTINATION ${REPLIDEX_PC_DIR})
endif()

if(TARGET replidex_app)
  install(TARGETS replidex_app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/apps/replidex/replidex.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/replidex.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME replidex)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/replidex-sync.service ${PROJECT_SOURCE_DIR}/packaging/replidex-sync@.service
                ${PROJECT_SOURCE_DIR}/packaging/replidex-serve.service
          DESTINATION lib/systemd/system)
  # /run/replidex, the runtime folder of the service user, made at boot.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/replidex.tmpfiles DESTINATION lib/tmpfiles.d RENAME replidex.conf)
endif()
