# The Windows build (cross-compiled with cmake/mingw-w64.cmake): the portable core and the
# *_windows.cpp back-ends in the same static library `trelvo`, and the Windows tests under Wine.
# The web window has no Windows back-end yet, so there is no program; the Win32 tray and
# sign-in dialog (src/ui/win32) are in the library.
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
file(GLOB TRELVO_SOURCES CONFIGURE_DEPENDS
     ${TRELVO_SRC}/trelvo_desktop/*.cpp
     ${TRELVO_SRC}/session.cpp)
# The Linux and macOS back-ends and everything that needs GTK, WebKitGTK, GLib, libsecret or
# libcurl stay out.
list(FILTER TRELVO_SOURCES EXCLUDE REGEX "_(posix|linux|macos|gtk|libsecret|curl)\\.cpp$")
list(FILTER TRELVO_SOURCES EXCLUDE REGEX "/(tray|webview|login_dialog)[^/]*\\.cpp$")
# The Win32 tray and sign-in dialog.
list(APPEND TRELVO_SOURCES
     ${TRELVO_SRC}/ui/win32/login_dialog.cpp
     ${TRELVO_SRC}/ui/win32/tray_app.cpp
     ${TRELVO_SRC}/ui/win32/tray_icon.cpp)

configure_file(${TRELVO_SRC}/trelvo_desktop/build_config.hpp.in
               ${CMAKE_BINARY_DIR}/src/generated/trelvo_desktop/build_config.hpp @ONLY)

add_library(trelvo STATIC ${TRELVO_SOURCES})
target_include_directories(trelvo PUBLIC ${TRELVO_SRC} ${CMAKE_BINARY_DIR}/src/generated)
# Windows 10 and later: SetThreadDescription, GetExtendedTcpTable's owner tables.
target_compile_definitions(trelvo PUBLIC _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX
                                         WIN32_LEAN_AND_MEAN)
target_link_libraries(trelvo PUBLIC
  nlohmann_json::nlohmann_json Threads::Threads
  ws2_32 iphlpapi advapi32 shell32 ole32 uuid winhttp user32 gdi32)

if(TRELVO_BUILD_TESTS)
  enable_testing()
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/windows ${CMAKE_BINARY_DIR}/tests/windows)
endif()
