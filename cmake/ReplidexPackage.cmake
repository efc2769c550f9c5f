# `make package` (CPack): two Debian packages and the debug information.
#   replidex      the tool, its man page, completion, service units and tmpfiles.d entry
#   replidex-dev  the headers, the static libraries, the CMake and pkg-config files
#   replidex-dbgsym (.ddeb)  the debug information of the tool, split from it
#                 (the build type must keep it: RelWithDebInfo, as `make` builds)
# The static libraries are shipped without their debug information (as
# Debian's own -dev packages do).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME replidex)
set(CPACK_PACKAGE_VENDOR "Replidex")
# Whoever builds packages for others names themselves here.
set(REPLIDEX_MAINTAINER "Replidex developers <replidex@example.org>" CACHE STRING
    "The Maintainer field of the Debian packages: \"Name <address>\"")
set(CPACK_PACKAGE_CONTACT "${REPLIDEX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${REPLIDEX_MAINTAINER}")
# Each package has a synopsis of its own, the first line of its description
# (a common summary would be put before it).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The tool's debug information goes into replidex-dbgsym (cpack strips it
# from the tool itself, which is why CPACK_STRIP_FILES stays off); the static
# libraries are stripped of theirs before the packages are built.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_REPLIDEX_STRIP "${CMAKE_STRIP}")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/ReplidexStripArchives.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME replidex)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION database)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "two-way replication between two Firebird databases
The replidex tool administers and synchronises two Firebird databases, the
local and the remote one: it prepares them (change-capture triggers and the
replication schema), replicates the changes of both sides, lists and settles
conflicts, compares and loads whole tables, and reports the health of each
configuration, also as a status page and Prometheus metrics (replidex serve).

The package holds the tool, its man page and bash completion, and systemd
units that run it as the system user replidex.")
# The Firebird client, libsodium, libsystemd and cpp-httplib come, with
# their versions, from dpkg-shlibdeps; the embedded engine, which the client
# loads at run time, out of sight of that scan, is named.
find_program(REPLIDEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(REPLIDEX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "firebird3.0-server-core, adduser")
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
      "libfbclient2, libsodium23, libsystemd0, libcpp-httplib0.11, firebird3.0-server-core, adduser")
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME replidex-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "two-way replication between two Firebird databases (development files)
The C++20 library of Replidex components: TNvConfig prepares a database for
replication, TNvReplicator carries the changes of both sides, TNvTableSync
compares and loads whole tables, with the Firebird provider they run on.

The package holds the public headers (included as <replidex/...>), the
static libraries, and the CMake package (find_package(Replidex)) and
pkg-config files (replidex, replidex-core) to build programs with them.")
# What a program linked with the static libraries needs.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "firebird-dev, libsodium-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "replidex (= ${PROJECT_VERSION}), cmake, g++, pkg-config")
include(CPack)
