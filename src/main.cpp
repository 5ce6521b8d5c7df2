#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/platform.hpp"

int main(int argc, char** argv) {
  // On Windows the arguments come from the wide command line: argv holds only what the ANSI
  // code page can.
  int status = trelvo::app::run(trelvo::platform::program_arguments(argc, argv));
  // A poll or sign-in-link thread may still wait for the network: ending without running the
  // libraries' exit handlers keeps such a thread from touching state that is torn down under it.
  std::fflush(nullptr);
  std::_Exit(status);
}
