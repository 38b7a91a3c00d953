# Test set-up of the MinGW cross build (preset "windows"): GoogleTest is
# built from Debian's source package with the cross compiler, and each test
# binary is one ctest test run under Wine (CMAKE_CROSSCOMPILING_EMULATOR).
# gtest_discover_tests would start every binary under Wine at build time,
# which is slow and can hang on Wine's first start.
set(VARNOQ_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
if(NOT EXISTS ${VARNOQ_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found at ${VARNOQ_GTEST_SOURCE} (Debian: googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${VARNOQ_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# Wine prints "fixme:" lines and debug chatter to stderr; keep test logs
# readable. Wine maps file names to Unix ones in the locale's code set: a
# UTF-8 one keeps Chinese names (LC_ALL, as tools/ci-windows sets it to
# zh_CN.UTF-8 for code page 936, still wins).
set(VARNOQ_WINE_ENV "WINEDEBUG=-all" "LC_CTYPE=C.UTF-8")

# Paths compiled into the tests are Unix paths of the build machine; Wine
# shows the Unix root as drive Z:, and the tests compare them with paths
# the program gets from Windows (GetModuleFileNameW), so name them that way.
function(varnoq_wine_paths target)
  get_target_property(defs ${target} COMPILE_DEFINITIONS)
  if(defs)
    list(TRANSFORM defs REPLACE "^([A-Z_]+_DIR)=\"/" "\\1=\"Z:/")
    set_target_properties(${target} PROPERTIES COMPILE_DEFINITIONS "${defs}")
  endif()
endfunction()

# Test binaries that drive programs of the build machine through /bin/sh
# (the sigtool tests, LibreOffice): they test Linux programs, so the Wine
# build leaves them out, and the shell runner with them.
set(VARNOQ_CROSS_HOST_ONLY_TESTS test_tools test_cleaning_office)

# The fixture builders (testing/, which leaves the shell runner out of a
# Windows build) see the build machine's folders as Wine shows them.
function(varnoq_cross_support_sources)
  get_property(done GLOBAL PROPERTY VARNOQ_CROSS_TESTING_PATHS)
  if(TARGET varnoq_testing AND NOT done)
    varnoq_wine_paths(varnoq_testing)
    set_property(GLOBAL PROPERTY VARNOQ_CROSS_TESTING_PATHS TRUE)
  endif()
endfunction()

# Test files written for POSIX only (chmod modes, symbolic links, the host's
# shell running the built tools) inside otherwise portable test folders:
# left out of the Wine build, and said so.
set(VARNOQ_CROSS_POSIX_ONLY_SOURCES robustness/test_reopen_swap.cpp)

function(varnoq_cross_test name label)
  varnoq_cross_support_sources()
  if(name IN_LIST VARNOQ_CROSS_HOST_ONLY_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  get_target_property(sources ${name} SOURCES)
  foreach(posix_only IN LISTS VARNOQ_CROSS_POSIX_ONLY_SOURCES)
    if("${CMAKE_CURRENT_SOURCE_DIR}/${posix_only}" IN_LIST sources)
      list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${posix_only}")
      message(STATUS "Windows build: ${posix_only} is POSIX-only and left out of ${name}")
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES SOURCES "${sources}")
  varnoq_wine_paths(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${label}" ENVIRONMENT "${VARNOQ_TEST_ENV};${VARNOQ_WINE_ENV}"
    TIMEOUT 600)
endfunction()

# The Win32 platform services themselves (platform/windows, and the desktop
# tool's in app/ui/win32, with the same signature resources as Varnoq.exe).
set(VARNOQ_WINDOWS_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_platform_windows.cpp)
if(TARGET varnoq::app_win32)
  list(APPEND VARNOQ_WINDOWS_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_win32_platform.cpp)
endif()
add_executable(test_windows ${VARNOQ_WINDOWS_TEST_SOURCES})
target_link_libraries(test_windows PRIVATE varnoq::platform GTest::gtest GTest::gtest_main)
target_compile_definitions(test_windows PRIVATE VARNOQ_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
if(TARGET varnoq::app_win32)
  target_sources(test_windows PRIVATE ${CMAKE_CURRENT_LIST_DIR}/test_resources.rc)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/test_resources.rc PROPERTIES OBJECT_DEPENDS
    ${CMAKE_BINARY_DIR}/app/ui/win32/generated/varnoq_signature_resources.rc)
  target_include_directories(test_windows PRIVATE ${CMAKE_BINARY_DIR}/app/ui/win32/generated)
  target_link_libraries(test_windows PRIVATE varnoq::app_win32)
  add_dependencies(test_windows varnoq_signature_resources)
endif()
varnoq_target_defaults(test_windows)
varnoq_wine_paths(test_windows)
add_test(NAME test_windows COMMAND test_windows)
set_tests_properties(test_windows PROPERTIES LABELS unit ENVIRONMENT "${VARNOQ_WINE_ENV}" TIMEOUT 300)

# The desktop logic's tests with their fakes (tests/app), without the Linux
# platform services' own test: the same logic as on Linux, compiled for
# Windows (wide native paths, backslash separators).
# The list is tests/app/CMakeLists.txt's VARNOQ_APP_LOGIC_TEST_SOURCES.
include(${CMAKE_CURRENT_LIST_DIR}/../app/sources.cmake)
if(TARGET varnoq::app)
  add_executable(test_app ${VARNOQ_APP_LOGIC_TEST_SOURCES})
  target_link_libraries(test_app PRIVATE varnoq::app varnoq::test_support GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_app PRIVATE VARNOQ_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  varnoq_target_defaults(test_app)
  varnoq_wine_paths(test_app)
  add_test(NAME test_app COMMAND test_app)
  set_tests_properties(test_app PROPERTIES LABELS unit ENVIRONMENT "${VARNOQ_WINE_ENV}" TIMEOUT 300)
endif()

# The end-to-end driver of Varnoq.exe under Wine (tools/ci-windows runs it
# under Xvfb; it needs a display, so it is no ctest test).
if(TARGET Varnoq OR VARNOQ_BUILD_DESKTOP)
  add_executable(varnoq-e2e-driver ${CMAKE_CURRENT_LIST_DIR}/e2e_driver.cpp)
  target_compile_definitions(varnoq-e2e-driver PRIVATE UNICODE _UNICODE NOMINMAX)
  target_link_options(varnoq-e2e-driver PRIVATE -municode)
  target_link_libraries(varnoq-e2e-driver PRIVATE varnoq::testing shlwapi comctl32 gdi32 user32)
  target_include_directories(varnoq-e2e-driver PRIVATE ${CMAKE_SOURCE_DIR}/include)
  if(VARNOQ_WITH_PACKAGES)
    target_compile_definitions(varnoq-e2e-driver PRIVATE VARNOQ_WITH_PACKAGES=1)  # .docm and .xlsm test viruses
  endif()
  varnoq_target_defaults(varnoq-e2e-driver)
  # The updater stand-in the driver puts beside Varnoq.exe as qzupdate.exe.
  add_executable(varnoq-fake-updater ${CMAKE_CURRENT_LIST_DIR}/fake_updater.cpp)
  target_link_options(varnoq-fake-updater PRIVATE -municode)
  varnoq_target_defaults(varnoq-fake-updater)
  add_dependencies(varnoq-e2e-driver varnoq-fake-updater)
endif()
