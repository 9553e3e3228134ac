# The Debian packages (cpack -G DEB): the install's two components, below
# /usr, as dunor-refresh (the tool, its units and man page) and
# libdunor-dev (the library's development files). The version is the
# project's with the Debian revision of the newest entry of
# packaging/debian/changelog, which must name the project's version; the
# maintainer is the one who signed that entry.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog dunor_changelog_top LIMIT_COUNT 1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
if(NOT dunor_changelog_top MATCHES "^dunor \\(${PROJECT_VERSION}-([0-9]+)\\) ")
  message(FATAL_ERROR "packaging/debian/changelog does not begin with an entry for ${PROJECT_VERSION}: "
                      "${dunor_changelog_top}")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_1})
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog dunor_changelog_signer
     REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- (.+>)  .*" "\\1" dunor_maintainer "${dunor_changelog_signer}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dunor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${dunor_maintainer}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE dunor)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME dunor-refresh)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_DESCRIPTION
    "in-place refresh of files on spinning disks
dunor_refresh rewrites files in place and proves each rewrite by SHA-256,
so that data on file systems that overwrite in place, on spinning disks,
gets fresh magnetisation. A record of each refresh in an extended
attribute shows silent changes between refreshes. A systemd timer runs it
monthly on a path, in a confined service.")
find_program(DUNOR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DUNOR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, liblz1")
endif()

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libdunor-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# Programs built against libdunor.a include lzlib.h and link lzlib.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "liblz-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "static library of the dunor archive suite (development files)
libdunor holds the SHA-256, CRC, archive container, BCH code and
lzip-with-BCH entry code of the dunor suite, as one static archive with
its headers, a CMake package (find_package(dunor), target dunor::dunor)
and a pkg-config file (dunor).")
include(CPack)
