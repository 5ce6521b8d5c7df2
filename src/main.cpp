#include "trelvo_desktop/log.hpp"

int main() {
  trelvo::log::setup_logging();
  return 0;
}
