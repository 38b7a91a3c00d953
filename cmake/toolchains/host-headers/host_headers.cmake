# Header-only libraries of the build machine (CLI11, nlohmann-json) serve the
# cross build too, but their Debian package configs name /usr/include as the
# include folder, which would put the host's C library headers ahead of
# MinGW's. These configs expose only the library's own folder, through a
# link farm in the build tree.
function(varnoq_host_header_target target folder)
  if(TARGET ${target})
    return()
  endif()
  set(farm ${CMAKE_BINARY_DIR}/host-headers)
  if(NOT EXISTS /usr/include/${folder})
    set(${CMAKE_FIND_PACKAGE_NAME}_FOUND FALSE PARENT_SCOPE)
    return()
  endif()
  if(NOT EXISTS ${farm}/${folder})
    file(MAKE_DIRECTORY ${farm})
    file(CREATE_LINK /usr/include/${folder} ${farm}/${folder} SYMBOLIC)
  endif()
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${farm})
endfunction()
