# Install rules, in two components that the Debian packages follow:
#   runtime  the tool with its man page and completion, the service units,
#            the tmpfiles.d entry, the package's copyright and changelog
#   dev      the libraries, the public headers, the CMake package and the
#            pkg-config files, with the same copyright and changelog
# `cmake --install` installs both.
include(CMakePackageConfigHelpers)
set(REPLIDEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Replidex)
set(REPLIDEX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The public headers are those under include/replidex/; the private ones
# beside the sources are not installed.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/replidex/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/replidex
        COMPONENT dev FILES_MATCHING PATTERN "*.h")
set(_replidex_targets replidex)
if(TARGET replidex_firebird)
  # The provider's public headers; FbClient.h (the Firebird client's own
  # headers) stays inside the library.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/providers/firebird/include/replidex/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/replidex
          COMPONENT dev FILES_MATCHING PATTERN "*.h")
  list(APPEND _replidex_targets replidex_firebird)
endif()
install(TARGETS ${_replidex_targets} EXPORT ReplidexTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(EXPORT ReplidexTargets NAMESPACE Replidex:: DESTINATION ${REPLIDEX_CMAKE_DIR} COMPONENT dev)
# A stripped install (cpack, cmake --install --strip) leaves the static
# libraries without their debug information, as Debian's -dev packages do;
# `strip` of the targets covers only programs and shared libraries.
set(_replidex_archives "")
foreach(t ${_replidex_targets})
  list(APPEND _replidex_archives "${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${t}>")
endforeach()
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(a ${_replidex_archives})
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment --remove-section=.note
                              --enable-deterministic-archives \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${a}\"
                      RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"cannot strip \${a}\")
      endif()
    endforeach()
  endif()" COMPONENT dev)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ReplidexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ReplidexConfig.cmake INSTALL_DESTINATION ${REPLIDEX_CMAKE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ReplidexConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ReplidexConfig.cmake ${PROJECT_BINARY_DIR}/ReplidexConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/FindSodium.cmake ${PROJECT_SOURCE_DIR}/cmake/FindFirebird.cmake
        DESTINATION ${REPLIDEX_CMAKE_DIR} COMPONENT dev)

# pkg-config files find the prefix from their own place, so that the tree
# can be installed or moved anywhere.
file(RELATIVE_PATH REPLIDEX_PC_TO_PREFIX /prefix/${REPLIDEX_PC_DIR} /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/replidex-core.pc.in ${PROJECT_BINARY_DIR}/replidex-core.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/replidex-core.pc DESTINATION ${REPLIDEX_PC_DIR} COMPONENT dev)
if(TARGET replidex_firebird)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/replidex.pc.in ${PROJECT_BINARY_DIR}/replidex.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/replidex.pc DESTINATION ${REPLIDEX_PC_DIR} COMPONENT dev)
endif()

# The copyright and the changelog (compressed, as Debian keeps them) of
# each package.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
          ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
add_custom_target(replidex_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
foreach(component runtime dev)
  set(_doc ${CMAKE_INSTALL_DATADIR}/doc/replidex)
  if(component STREQUAL dev)
    set(_doc ${CMAKE_INSTALL_DATADIR}/doc/replidex-dev)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${_doc} COMPONENT ${component})
endforeach()

if(TARGET replidex_app)
  install(TARGETS replidex_app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES ${PROJECT_BINARY_DIR}/apps/replidex/replidex.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/replidex.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME replidex COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/replidex-sync.service ${PROJECT_SOURCE_DIR}/packaging/replidex-sync@.service
                ${PROJECT_SOURCE_DIR}/packaging/replidex-serve.service
          DESTINATION lib/systemd/system COMPONENT runtime)
  # /run/replidex, the runtime folder of the service user, made at boot.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/replidex.tmpfiles DESTINATION lib/tmpfiles.d RENAME replidex.conf
          COMPONENT runtime)
endif()
