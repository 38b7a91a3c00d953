include(${CMAKE_CURRENT_LIST_DIR}/../host_headers.cmake)
varnoq_host_header_target(CLI11::CLI11 CLI)
