include(${CMAKE_CURRENT_LIST_DIR}/../host_headers.cmake)
varnoq_host_header_target(nlohmann_json::nlohmann_json nlohmann)
