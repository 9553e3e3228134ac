# What `cmake --install` puts in place, and the Debian package of the same
# files (cpack -G DEB):
#   bin/dunor_refresh
#   share/man/man1/dunor_refresh.1
#   lib/libdunor.a, include/dunor/ (dunor.h and the headers it includes,
#     with their paths below lib/)
#   lib/cmake/dunor/ (find_package(dunor): the target dunor::dunor)
#   lib/pkgconfig/dunor.pc
#   lib/systemd/system/dunor-refresh@.service and dunor-refresh@.timer
# The CMake package and the pkg-config file find everything from their own
# place, so they work from whatever prefix the tree is installed to. The
# service names the tool by its absolute path, written at install time for
# the prefix installed to.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS dunor_refresh RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/dunor_refresh.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The library: the archive itself (as a file, so that nothing of the
# build's own include paths goes into the package) and the public headers,
# dunor.h and every project header it reaches.
install(FILES $<TARGET_FILE:dunor> DESTINATION ${CMAKE_INSTALL_LIBDIR})
set(dunor_header_queue dunor.h)
set(dunor_headers)
while(dunor_header_queue)
  list(POP_FRONT dunor_header_queue header)
  if(header IN_LIST dunor_headers)
    continue()
  endif()
  list(APPEND dunor_headers ${header})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/lib/${header})
  file(STRINGS ${PROJECT_SOURCE_DIR}/lib/${header} include_lines REGEX "^#include \"[^\"]+\"")
  foreach(line IN LISTS include_lines)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    list(APPEND dunor_header_queue ${included})
  endforeach()
endwhile()
foreach(header IN LISTS dunor_headers)
  get_filename_component(header_dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/lib/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dunor/${header_dir})
endforeach()

# The paths from the package files' folders back to the prefix.
set(dunor_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/dunor)
set(dunor_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH DUNOR_CONFIG_TO_PREFIX /prefix/${dunor_config_dir} /prefix)
file(RELATIVE_PATH DUNOR_PC_TO_PREFIX /prefix/${dunor_pc_dir} /prefix)
string(REGEX REPLACE "/$" "" DUNOR_CONFIG_TO_PREFIX "${DUNOR_CONFIG_TO_PREFIX}")
string(REGEX REPLACE "/$" "" DUNOR_PC_TO_PREFIX "${DUNOR_PC_TO_PREFIX}")
if(DUNOR_BACKEND STREQUAL "parallel")
  set(DUNOR_NEEDS_THREADS TRUE)
  set(DUNOR_PC_THREADS " -pthread")
else()
  set(DUNOR_NEEDS_THREADS FALSE)
  set(DUNOR_PC_THREADS "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/dunor-config.cmake.in
               ${PROJECT_BINARY_DIR}/package/dunor-config.cmake @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/dunor-config-version.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/dunor-config.cmake
              ${PROJECT_BINARY_DIR}/package/dunor-config-version.cmake
        DESTINATION ${dunor_config_dir})
configure_file(${CMAKE_CURRENT_LIST_DIR}/dunor.pc.in ${PROJECT_BINARY_DIR}/package/dunor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/dunor.pc DESTINATION ${dunor_pc_dir})

# systemd units. The service's ExecStart needs the tool's absolute path:
# the prefix is known only when installing (cmake --install --prefix, or
# the package's /usr).
set(dunor_unit_dir lib/systemd/system)
set(dunor_service_in ${PROJECT_SOURCE_DIR}/packaging/systemd/dunor-refresh@.service.in)
install(CODE "
  set(DUNOR_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${dunor_service_in}\"
                 \"${PROJECT_BINARY_DIR}/package/unit/dunor-refresh@.service\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/package/unit/dunor-refresh@.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${dunor_unit_dir}\")
")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/dunor-refresh@.timer
        DESTINATION ${dunor_unit_dir})

# The Debian package: the same files below /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dunor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "in-place refresh of files on spinning disks, and libdunor")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "dunor_refresh rewrites files in place and verifies them by SHA-256, so that
data on overwrite-in-place file systems on spinning disks gets fresh
magnetisation; with a monthly systemd timer. Also the static library
libdunor with its headers, CMake package and pkg-config file.")
set(CPACK_PACKAGE_CONTACT "dunor maintainers <dunor@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Programs built against libdunor.a link lzlib.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "liblz-dev")
find_program(DUNOR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DUNOR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, liblz1")
endif()
include(CPack)
