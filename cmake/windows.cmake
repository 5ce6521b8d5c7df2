# The Windows build (cross-compiled with cmake/mingw-w64.cmake): src/core, src/platform/windows and
# src/ui/win32 in the same static library `trelvo`, the program trelvo-desktop.exe on it, its
# installer, and the Windows tests under Wine.
enable_language(RC)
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

# A GUI-subsystem program (WIN32: -mwindows) whose entry is wWinMain (-municode).
set(TRELVO_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(TRELVO_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(TRELVO_ICON ${PROJECT_SOURCE_DIR}/assets/icon.ico)
set(TRELVO_MANIFEST ${TRELVO_GENERATED}/trelvo-desktop.manifest)
configure_file(${TRELVO_SRC}/trelvo-desktop.manifest.in ${TRELVO_MANIFEST} @ONLY)
configure_file(${TRELVO_SRC}/trelvo-desktop.rc.in ${TRELVO_GENERATED}/trelvo-desktop.rc @ONLY)
add_executable(trelvo-desktop WIN32 ${TRELVO_SRC}/win_main.cpp
               ${TRELVO_GENERATED}/trelvo-desktop.rc)
set_source_files_properties(${TRELVO_GENERATED}/trelvo-desktop.rc PROPERTIES
  OBJECT_DEPENDS "${TRELVO_MANIFEST};${TRELVO_ICON}")
target_compile_options(trelvo-desktop PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-municode>)
# Terminal-server aware: on a machine of many users Windows then gives the program the real
# per-user folders and settings instead of its compatibility shims.
target_link_options(trelvo-desktop PRIVATE -municode -Wl,--tsaware)
target_link_libraries(trelvo-desktop PRIVATE trelvo)
# The program finds its icons in assets/ beside the executable.
add_custom_command(TARGET trelvo-desktop POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/assets
          $<TARGET_FILE_DIR:trelvo-desktop>/assets)

# The per-user installer (NSIS), with the helper that writes its Start-menu shortcut.
add_executable(trelvo-make-shortcut WIN32 ${PROJECT_SOURCE_DIR}/packaging/windows/make_shortcut.cpp)
set_target_properties(trelvo-make-shortcut PROPERTIES OUTPUT_NAME make_shortcut)
target_compile_options(trelvo-make-shortcut PRIVATE -municode)
target_link_options(trelvo-make-shortcut PRIVATE -municode)
target_link_libraries(trelvo-make-shortcut PRIVATE ole32 uuid propsys shlwapi)

find_program(TRELVO_MAKENSIS makensis REQUIRED)
set(TRELVO_INSTALLER_FILE ${CMAKE_BINARY_DIR}/trelvo-desktop-setup-${PROJECT_VERSION}.exe)
# The installer carries the programs without their debugging sections.
set(stage ${CMAKE_BINARY_DIR}/installer-stage)
set(TRELVO_PROGRAM ${stage}/trelvo-desktop.exe)
set(TRELVO_SHORTCUT_HELPER ${stage}/make_shortcut.exe)
set(TRELVO_ASSETS ${PROJECT_SOURCE_DIR}/assets)
set(TRELVO_PACKAGING ${PROJECT_SOURCE_DIR}/packaging/windows)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi.in
               ${CMAKE_BINARY_DIR}/installer.nsi @ONLY)
add_custom_command(OUTPUT ${TRELVO_INSTALLER_FILE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
  COMMAND ${CMAKE_STRIP} -o ${TRELVO_PROGRAM} $<TARGET_FILE:trelvo-desktop>
  COMMAND ${CMAKE_STRIP} -o ${TRELVO_SHORTCUT_HELPER} $<TARGET_FILE:trelvo-make-shortcut>
  COMMAND ${TRELVO_MAKENSIS} -V2 -INPUTCHARSET UTF8 ${CMAKE_BINARY_DIR}/installer.nsi
  DEPENDS ${CMAKE_BINARY_DIR}/installer.nsi trelvo-desktop trelvo-make-shortcut
          ${TRELVO_ASSETS}/icon.ico ${TRELVO_ASSETS}/icon.png
          ${TRELVO_PACKAGING}/finish-page.bmp
  COMMENT "Building trelvo-desktop-setup-${PROJECT_VERSION}.exe" VERBATIM)
add_custom_target(installer ALL DEPENDS ${TRELVO_INSTALLER_FILE})

if(TRELVO_BUILD_TESTS)
  enable_testing()
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/windows ${CMAKE_BINARY_DIR}/tests/windows)
endif()
