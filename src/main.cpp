#include <string>
#include <vector>

#include "app.hpp"

int main(int argc, char** argv) {
  return trelvo::app::run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
