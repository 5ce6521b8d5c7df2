#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app.hpp"

int main(int argc, char** argv) {
  int status = trelvo::app::run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  // A poll or sign-in-link thread may still wait for the network: ending without running the
  // libraries' exit handlers keeps such a thread from touching state that is torn down under it.
  std::fflush(nullptr);
  std::_Exit(status);
}
