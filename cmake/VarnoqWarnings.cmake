add_library(varnoq_warnings INTERFACE)
add_library(varnoq::warnings ALIAS varnoq_warnings)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(varnoq_warnings INTERFACE
    -Wall -Wextra -Wconversion -Wsign-conversion -Wshadow -Wcast-align -Wpedantic
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)
endif()
# GCC 12 at -O2 reports std::string's own operator+ with a literal under
# -Wrestrict (a false positive inside libstdc++, gone in GCC 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(varnoq_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

add_library(varnoq_sanitize INTERFACE)
add_library(varnoq::sanitize ALIAS varnoq_sanitize)
if(VARNOQ_SANITIZE)
  target_compile_options(varnoq_sanitize INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(varnoq_sanitize INTERFACE -fsanitize=address,undefined)
endif()

# Options every project target takes.
function(varnoq_target_defaults target)
  target_link_libraries(${target} PRIVATE varnoq::warnings)
  if(VARNOQ_SANITIZE)
    target_link_libraries(${target} PUBLIC varnoq::sanitize)
  endif()
endfunction()
