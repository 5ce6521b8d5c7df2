#pragma once
// The session's tray icon with its menu and checking badge.

#include <functional>
#include <memory>

namespace trelvo::tray {

class TrayApp {
 public:
  // On the main thread. A failure of the second (ASCII-folded) attempt throws.
  TrayApp(std::function<void()> on_poll_now, std::function<void()> on_logout,
          std::function<void()> on_quit, std::function<void()> on_show_window = {});
  ~TrayApp();
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  // Any thread; never fails; ignored before run_detached and after stop.
  void set_checking(bool checking);
  // Shows the icon without blocking; `setup` runs once when the icon is ready.
  void run_detached(std::function<void()> setup = {});
  // Any thread, idempotent, never fails.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace trelvo::tray
