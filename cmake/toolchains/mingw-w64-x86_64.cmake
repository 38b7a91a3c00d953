# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model,
# so std::thread and std::mutex work), run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VARNOQ_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${VARNOQ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARNOQ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${VARNOQ_MINGW_TRIPLE}-windres)
set(CMAKE_AR           ${VARNOQ_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB       ${VARNOQ_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Libraries and headers come only from the MinGW sysroot (Debian's
# -mingw-w64-dev packages install there); programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VARNOQ_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained executables: no libgcc_s / libstdc++ / libwinpthread DLLs
# to ship beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

# zlib and libgcrypt linked statically as well (the sysroot has both the
# import libraries and the archives; the archives keep the DLLs away).
set(ZLIB_USE_STATIC_LIBS ON)

# Test programs and build-time tools run under Wine.
find_program(VARNOQ_WINE NAMES wine wine64)
if(VARNOQ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNOQ_WINE})
endif()

# cmake/FindGcrypt.cmake's find_library would pick the import libraries
# (Windows-GNU lists .dll.a before .a); name the archives instead.
set(GCRYPT_LIBRARY /usr/${VARNOQ_MINGW_TRIPLE}/lib/libgcrypt.a CACHE FILEPATH "libgcrypt (static)")
# The static libgpg-error uses Winsock for its socket log sink.
set(GPG_ERROR_LIBRARY "/usr/${VARNOQ_MINGW_TRIPLE}/lib/libgpg-error.a;ws2_32" CACHE STRING "libgpg-error (static) and what it needs")

# Header-only libraries from the build machine, without its /usr/include.
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/host-headers/CLI11 CACHE PATH "CLI11 headers (host, header-only)")
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/host-headers/nlohmann_json CACHE PATH "nlohmann-json headers (host, header-only)")
