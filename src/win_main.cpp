// The Windows program's entry: a GUI-subsystem program, started without a console.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "core/app.hpp"
#include "core/platform.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // A library asked for by name comes from System32, never from the current folder or the path,
  // where anyone could put one; the program's own folder is named where it is meant.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // The arguments come from the wide command line, which holds every character.
  int status = trelvo::app::run(trelvo::platform::program_arguments(0, nullptr));
  // As on Linux: threads still waiting on the network must not meet the runtime's teardown.
  std::fflush(nullptr);
  std::_Exit(status);
}
