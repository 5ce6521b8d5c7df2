// A StatusNotifierWatcher on the session bus for the benchmark's private desktop, so that the
// program shows its tray icon as it would in a real desktop. Prints "ready" once it owns the
// name and runs until SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>

#include "support/desktop_bus.hpp"

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the watcher's thread starts
  trelvo::test::StatusNotifierWatcher watcher;
  if (!watcher.owns_name()) {
    std::fprintf(stderr, "sni_watcher: could not own org.kde.StatusNotifierWatcher\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
