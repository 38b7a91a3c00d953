# Install rules: every file in its GNU place, each in the component that
# becomes one Debian package (cmake/VarnoqPackaging.cmake):
#   lib      libvarnoqN      the shared library (runtime)
#   dev      libvarnoq-dev   header, libvarnoq.so link, varnoq.pc, CMake package
#   scanner  varnoq          the command-line programs, their manual pages,
#                            the system signature folder
#   desktop  varnoq-desktop  the Qt tool, its desktop entry and icons
# A further program of the scanner package is one entry in
# VARNOQ_SCANNER_PROGRAMS (VARNOQ_SCANNER_DAEMONS for one that goes to sbin)
# and its manual pages one in VARNOQ_MANUAL_PAGES.
set(VARNOQ_SCANNER_PROGRAMS varnoq-scan varnoq-sigtool)
set(VARNOQ_SCANNER_DAEMONS varnoqd)
set(VARNOQ_MANUAL_PAGES scanner:varnoq-scan.1 scanner:varnoq-sigtool.1 scanner:varnoq-signatures.5
                        desktop:varnoq.1)
if(TARGET varnoqd)
  list(APPEND VARNOQ_MANUAL_PAGES scanner:varnoqd.8 scanner:varnoqd.conf.5)
endif()

foreach(program IN LISTS VARNOQ_SCANNER_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT scanner)
  endif()
endforeach()
foreach(program IN LISTS VARNOQ_SCANNER_DAEMONS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT scanner)
  endif()
endforeach()

# The desktop tool is "varnoq" on Linux and "Varnoq.exe" on Windows.
foreach(desktop varnoq Varnoq)
  if(TARGET ${desktop})
    install(TARGETS ${desktop} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
    set(VARNOQ_DESKTOP_INSTALLED ON)
  endif()
endforeach()

# The engine library: the file with the SONAME in lib, the unversioned link
# (what -lvarnoq finds) in dev.
set_target_properties(varnoq_shared PROPERTIES EXPORT_NAME varnoq)
install(TARGETS varnoq_shared EXPORT varnoqTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# A sanitized library needs its clients linked with the sanitizers too.
if(VARNOQ_SANITIZE)
  install(TARGETS varnoq_sanitize EXPORT varnoqTargets)
endif()
# Only the C header: the C++ API (engine.hpp) is the project's own programs'
# interface to the static engine, and libvarnoq exports none of it.
install(FILES ${CMAKE_SOURCE_DIR}/include/varnoq/varnoq.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/varnoq COMPONENT dev)

# pkg-config and find_package(varnoq) (target varnoq::varnoq).
set(VARNOQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/varnoq)
configure_file(${CMAKE_SOURCE_DIR}/packaging/varnoq.pc.in ${CMAKE_BINARY_DIR}/packaging/varnoq.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/varnoq.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
install(EXPORT varnoqTargets NAMESPACE varnoq:: DESTINATION ${VARNOQ_CMAKE_DIR} COMPONENT dev)
include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_SOURCE_DIR}/packaging/varnoqConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/varnoqConfig.cmake INSTALL_DESTINATION ${VARNOQ_CMAKE_DIR})
# Same major version: the SONAME changes with the ABI version, not with
# every product release, so any 1.x package finds any 1.y library.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/varnoqConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/varnoqConfig.cmake ${CMAKE_BINARY_DIR}/packaging/varnoqConfigVersion.cmake
  DESTINATION ${VARNOQ_CMAKE_DIR} COMPONENT dev)

if(WIN32)
  return()  # the Windows layout is the installer's (packaging/windows)
endif()

# The system signature folder, empty until an administrator fills it.
if(VARNOQ_SYSTEM_DATABASE_DIR)
  install(DIRECTORY DESTINATION ${VARNOQ_SYSTEM_DATABASE_DIR} COMPONENT scanner)
endif()

# varnoqd: its configuration under the system's configuration folder (/etc
# for prefix /usr, a conffile of the package), its systemd units, and the
# system user its units name (made by systemd-sysusers, at boot or when the
# administrator runs it; no maintainer script needed).
if(TARGET varnoqd)
  set(VARNOQ_DAEMON_CONFIG ${CMAKE_INSTALL_FULL_SYSCONFDIR}/varnoqd/varnoqd.conf)
  configure_file(${CMAKE_SOURCE_DIR}/service/systemd/varnoqd.service.in
    ${CMAKE_BINARY_DIR}/packaging/systemd/varnoqd.service @ONLY)
  install(FILES ${CMAKE_SOURCE_DIR}/service/varnoqd.conf
    DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/varnoqd COMPONENT scanner)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/systemd/varnoqd.service ${CMAKE_SOURCE_DIR}/service/systemd/varnoqd.socket
    DESTINATION ${VARNOQ_SYSTEMD_UNIT_DIR} COMPONENT scanner)
  install(FILES ${CMAKE_SOURCE_DIR}/service/systemd/varnoqd.sysusers
    DESTINATION lib/sysusers.d RENAME varnoqd.conf COMPONENT scanner)
endif()

# Manual pages, compressed as Debian Policy (12.3) wants them.
find_program(VARNOQ_GZIP gzip REQUIRED)
foreach(entry IN LISTS VARNOQ_MANUAL_PAGES)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 page)
  if(component STREQUAL "desktop" AND NOT VARNOQ_DESKTOP_INSTALLED)
    continue()
  endif()
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section "${page}")
  set(out ${CMAKE_BINARY_DIR}/packaging/man/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/man
    COMMAND ${VARNOQ_GZIP} -9nc ${CMAKE_SOURCE_DIR}/man/${page} > ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/man/${page} VERBATIM)
  list(APPEND varnoq_compressed_pages ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()

# Each package's copyright and changelog (Debian Policy 12.5, 12.7).
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${VARNOQ_GZIP} -9nc ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(varnoq_install_files ALL DEPENDS ${varnoq_compressed_pages} ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
set(VARNOQ_PACKAGE_OF_lib libvarnoq${VARNOQ_ABI_VERSION})
set(VARNOQ_PACKAGE_OF_dev libvarnoq-dev)
set(VARNOQ_PACKAGE_OF_scanner varnoq)
set(VARNOQ_PACKAGE_OF_desktop varnoq-desktop)
set(VARNOQ_INSTALLED_COMPONENTS lib dev scanner)
if(VARNOQ_DESKTOP_INSTALLED)
  list(APPEND VARNOQ_INSTALLED_COMPONENTS desktop)
endif()
foreach(component IN LISTS VARNOQ_INSTALLED_COMPONENTS)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VARNOQ_PACKAGE_OF_${component}} COMPONENT ${component})
endforeach()

if(VARNOQ_DESKTOP_INSTALLED)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/varnoq.desktop
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications COMPONENT desktop)
  foreach(size 16 24 32 48 128)
    install(FILES ${CMAKE_SOURCE_DIR}/resources/icon-${size}.png
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps RENAME varnoq.png COMPONENT desktop)
  endforeach()
endif()
