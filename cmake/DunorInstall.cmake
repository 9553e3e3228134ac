# What `cmake --install` puts in place, and the two Debian packages of the
# same files (cpack -G DEB). LIBDIR is lib/<multiarch triplet> where the
# compiler has one (Debian and its derivatives: lib/x86_64-linux-gnu) and
# CMAKE_INSTALL_LIBDIR is left at lib; otherwise CMAKE_INSTALL_LIBDIR.
#   dunor-refresh:
#     bin/dunor_refresh
#     share/man/man1/dunor_refresh.1.gz
#     lib/systemd/system/dunor-refresh@.service and dunor-refresh@.timer
#     share/doc/dunor-refresh/copyright, changelog.Debian.gz
#     share/lintian/overrides/dunor-refresh
#   libdunor-dev:
#     LIBDIR/libdunor.a
#     include/dunor/ (dunor.h and the headers it includes, with their paths
#       below lib/)
#     LIBDIR/cmake/dunor/ (find_package(dunor): the target dunor::dunor)
#     LIBDIR/pkgconfig/dunor.pc
#     share/doc/libdunor-dev/copyright, changelog.Debian.gz
#     share/lintian/overrides/libdunor-dev
# The CMake package and the pkg-config file find everything from their own
# place, so they work from whatever prefix the tree is installed to. Both
# give include/dunor and include as include directories: a program may
# write #include <dunor.h> or #include <dunor/dunor.h>, and the headers
# include each other by their paths below include/dunor. The service names
# the tool by its absolute path, written at install time for the prefix
# installed to. A stripping install (cmake --install --strip, and the
# packages) strips the tool and the archive's debugging sections.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
  set(DUNOR_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(DUNOR_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()

# Files compressed as Debian installs them: gzip -9, without name or time,
# so that the same input gives the same bytes.
find_program(DUNOR_GZIP gzip REQUIRED)
# dunor_gzip(SOURCE OUTPUT): OUTPUT (ending in .gz) is SOURCE compressed.
function(dunor_gzip source output)
  string(REGEX REPLACE "\\.gz$" "" plain ${output})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
    COMMAND ${DUNOR_GZIP} -9 -n -f ${plain}
    DEPENDS ${source} VERBATIM)
endfunction()
set(dunor_package_dir ${PROJECT_BINARY_DIR}/package)
dunor_gzip(${PROJECT_SOURCE_DIR}/doc/dunor_refresh.1 ${dunor_package_dir}/dunor_refresh.1.gz)
dunor_gzip(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${dunor_package_dir}/changelog.Debian.gz)
add_custom_target(dunor_package_files ALL
  DEPENDS ${dunor_package_dir}/dunor_refresh.1.gz ${dunor_package_dir}/changelog.Debian.gz)

# dunor_strip_installed(FILE COMPONENT HOW): in a stripping install,
# strips the installed FILE (below the prefix) as Debian does, HOW being
# --strip-all or --strip-debug, and drops the compiler's notes.
function(dunor_strip_installed file component how)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" ${how} --remove-section=.comment
                              --remove-section=.note --enable-deterministic-archives
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()
  " COMPONENT ${component})
endfunction()

# The tool.
install(TARGETS dunor_refresh RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
dunor_strip_installed(${CMAKE_INSTALL_BINDIR}/dunor_refresh tool --strip-all)
install(FILES ${dunor_package_dir}/dunor_refresh.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)

# The library: the archive itself (as a file, so that nothing of the
# build's own include paths goes into the package) and the public headers,
# dunor.h and every project header it reaches.
install(FILES $<TARGET_FILE:dunor> DESTINATION ${DUNOR_INSTALL_LIBDIR} COMPONENT dev)
dunor_strip_installed(${DUNOR_INSTALL_LIBDIR}/libdunor.a dev --strip-debug)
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
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dunor/${header_dir} COMPONENT dev)
endforeach()

# The paths from the package files' folders back to the prefix.
set(dunor_config_dir ${DUNOR_INSTALL_LIBDIR}/cmake/dunor)
set(dunor_pc_dir ${DUNOR_INSTALL_LIBDIR}/pkgconfig)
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
               ${dunor_package_dir}/dunor-config.cmake @ONLY)
write_basic_package_version_file(${dunor_package_dir}/dunor-config-version.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${dunor_package_dir}/dunor-config.cmake
              ${dunor_package_dir}/dunor-config-version.cmake
        DESTINATION ${dunor_config_dir} COMPONENT dev)
configure_file(${CMAKE_CURRENT_LIST_DIR}/dunor.pc.in ${dunor_package_dir}/dunor.pc @ONLY)
install(FILES ${dunor_package_dir}/dunor.pc DESTINATION ${dunor_pc_dir} COMPONENT dev)

# systemd units. The service's ExecStart needs the tool's absolute path:
# the prefix is known only when installing (cmake --install --prefix, or
# the package's /usr).
set(dunor_unit_dir lib/systemd/system)
set(dunor_service_in ${PROJECT_SOURCE_DIR}/packaging/systemd/dunor-refresh@.service.in)
install(CODE "
  set(DUNOR_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${dunor_service_in}\"
                 \"${dunor_package_dir}/unit/dunor-refresh@.service\" @ONLY)
  file(INSTALL \"${dunor_package_dir}/unit/dunor-refresh@.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${dunor_unit_dir}\")
" COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/dunor-refresh@.timer
        DESTINATION ${dunor_unit_dir} COMPONENT tool)

# Each package's copyright, changelog and lintian overrides, where Debian
# wants them.
foreach(package IN ITEMS dunor-refresh:tool libdunor-dev:dev)
  string(REPLACE ":" ";" package ${package})
  list(GET package 0 name)
  list(GET package 1 component)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${dunor_package_dir}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${component})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${name}
          COMPONENT ${component})
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/DunorPackage.cmake)
