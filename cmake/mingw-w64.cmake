# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model: the win32 one has
# no std::thread or std::mutex). Tests run under Wine through scripts/wine-run.sh.
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TRELVO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TRELVO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TRELVO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TRELVO_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TRELVO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
add_compile_definitions(UNICODE _UNICODE)

# ctest and gtest discovery start the Windows programs through Wine, in a prefix of the build
# tree's own (see the wrapper for why).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
