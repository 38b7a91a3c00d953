# The desktop logic's tests with their fakes: built on Linux by
# tests/app/CMakeLists.txt (with the POSIX platform's own test) and on
# Windows by tests/windows/cross.cmake.
set(VARNOQ_APP_LOGIC_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/test_office_about.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_scan_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_startup.cpp)
