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

# Wine prints "fixme:" lines and debug chatter to stderr; keep test logs readable.
list(APPEND VARNOQ_TEST_ENV "WINEDEBUG=-all")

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

function(varnoq_cross_support_sources)
  if(TARGET varnoq_test_support)
    get_target_property(kind varnoq_test_support TYPE)
    if(kind STREQUAL "STATIC_LIBRARY")
      get_target_property(sources varnoq_test_support SOURCES)
      list(FILTER sources EXCLUDE REGEX "/run_command\\.cpp$")
      set_target_properties(varnoq_test_support PROPERTIES SOURCES "${sources}")
      varnoq_wine_paths(varnoq_test_support)
    endif()
  endif()
endfunction()

function(varnoq_cross_test name label)
  varnoq_cross_support_sources()
  if(name IN_LIST VARNOQ_CROSS_HOST_ONLY_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  varnoq_wine_paths(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${label}" ENVIRONMENT "${VARNOQ_TEST_ENV}" TIMEOUT 600)
endfunction()

# The Win32 platform services themselves.
file(GLOB VARNOQ_WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.cpp)
add_executable(test_windows ${VARNOQ_WINDOWS_TEST_SOURCES})
target_link_libraries(test_windows PRIVATE varnoq::platform GTest::gtest GTest::gtest_main)
varnoq_target_defaults(test_windows)
add_test(NAME test_windows COMMAND test_windows)
set_tests_properties(test_windows PROPERTIES LABELS unit ENVIRONMENT "WINEDEBUG=-all" TIMEOUT 300)

# The end-to-end driver of Varnoq.exe under Wine (tools/ci-windows runs it
# under Xvfb; it needs a display, so it is no ctest test).
if(TARGET Varnoq OR VARNOQ_BUILD_DESKTOP)
  add_executable(varnoq-e2e-driver ${CMAKE_CURRENT_LIST_DIR}/e2e_driver.cpp)
  target_compile_definitions(varnoq-e2e-driver PRIVATE UNICODE _UNICODE NOMINMAX)
  target_link_options(varnoq-e2e-driver PRIVATE -municode)
  target_link_libraries(varnoq-e2e-driver PRIVATE varnoq_test_support shlwapi comctl32 gdi32 user32)
  target_include_directories(varnoq-e2e-driver PRIVATE ${CMAKE_SOURCE_DIR}/engine/include)
  varnoq_target_defaults(varnoq-e2e-driver)
endif()
