// The Windows program's entry: a GUI-subsystem program, started without a console.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "core/app.hpp"
#include "core/platform.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The arguments come from the wide command line, which holds every character.
  int status = trelvo::app::run(trelvo::platform::program_arguments(0, nullptr));
  // As on Linux: threads still waiting on the network must not meet the runtime's teardown.
  std::fflush(nullptr);
  std::_Exit(status);
}
