# `make package` (CPack): one Debian package with the tool, the libraries,
# the headers, the CMake and pkg-config files, the man page, the completion
# and the service unit.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME replidex)
set(CPACK_PACKAGE_VENDOR "Replidex")
set(CPACK_PACKAGE_CONTACT "Replidex developers <replidex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "The replidex tool (administration, synchronisation, a demo) and the C++20\n library of components for embedding, with its CMake and pkg-config files.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The Firebird client, libsodium and the embedded engine (which the client
# loads at run time, out of sight of the shared-library scan). With
# dpkg-shlibdeps the first two come, with their versions, from the scan of
# the programs, together with the C and C++ runtime libraries.
find_program(REPLIDEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(REPLIDEX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "firebird3.0-server-core, adduser")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libfbclient2, libsodium23, firebird3.0-server-core, adduser")
endif()
# What a program built against the library needs besides the package.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "firebird-dev, libsodium-dev, pkg-config, cmake, g++")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
