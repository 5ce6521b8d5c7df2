# The Windows build (cross-compiled with cmake/mingw-w64.cmake): src/core, src/platform/windows and
# src/ui/win32 in the same static library `trelvo`, and the Windows tests under Wine.
# The Win32 tray, sign-in dialog and web window on WebView2 (src/ui/win32) are in the library.
find_package(Threads REQUIRED)

# Debian's nlohmann-json is header-only and lives outside the mingw root, where find_package
# does not look; its headers serve the cross build as they are.
find_path(TRELVO_NLOHMANN_INCLUDE_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          REQUIRED)
add_library(trelvo_nlohmann_json INTERFACE)
# SYSTEM: the host's headers may not be warning-clean for this compiler.
target_include_directories(trelvo_nlohmann_json SYSTEM INTERFACE
  ${CMAKE_BINARY_DIR}/nlohmann-include)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/nlohmann-include)
# Only the nlohmann directory: all of /usr/include would shadow mingw's own C headers.
file(CREATE_LINK ${TRELVO_NLOHMANN_INCLUDE_DIR}/nlohmann ${CMAKE_BINARY_DIR}/nlohmann-include/nlohmann
     SYMBOLIC)
add_library(nlohmann_json::nlohmann_json ALIAS trelvo_nlohmann_json)

set(TRELVO_SRC ${PROJECT_SOURCE_DIR}/src)
set(TRELVO_GENERATED ${CMAKE_BINARY_DIR}/src/generated)
configure_file(${TRELVO_SRC}/core/build_config.hpp.in ${TRELVO_GENERATED}/core/build_config.hpp
               @ONLY)

# The folders choose: the portable core, the Windows back-ends and the Win32 front-end; the POSIX
# and Linux back-ends and the GTK front-end stay out.
add_subdirectory(${TRELVO_SRC}/core ${CMAKE_BINARY_DIR}/src/core)
add_subdirectory(${TRELVO_SRC}/platform/windows ${CMAKE_BINARY_DIR}/src/platform/windows)
add_subdirectory(${TRELVO_SRC}/ui/win32 ${CMAKE_BINARY_DIR}/src/ui/win32)

set(TRELVO_LIBRARY_PARTS trelvo_core trelvo_platform_windows trelvo_ui_win32)
add_library(trelvo STATIC)
target_link_libraries(trelvo PUBLIC ${TRELVO_LIBRARY_PARTS})

if(TRELVO_BUILD_TESTS)
  enable_testing()
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/windows ${CMAKE_BINARY_DIR}/tests/windows)
endif()
