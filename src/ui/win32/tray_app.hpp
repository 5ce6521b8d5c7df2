#pragma once
// The session's tray on Windows: the program's menu of nine entries and the checking badge on
// the Shell_NotifyIcon component. Images come from the caller.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/win32/tray_icon.hpp"

namespace trelvo::ui::win32 {

inline constexpr const char* TRAY_ICON_NAME = "trelvo-desktop";
inline constexpr const char* IDLE_TITLE = "Trelvo - Bagli";
inline constexpr const char* CHECKING_SUFFIX = " (kontrol ediliyor...)";

struct TrayActions {
  std::function<void()> on_poll_now;  // required
  std::function<void()> on_logout;    // required
  std::function<void()> on_quit;      // required
  std::function<void()> on_show_window;  // optional: without it the show entry is disabled
};

// Whether the start-at-login entry exists, and its switch; the default is trelvo::autostart.
struct AutostartSwitch {
  std::function<bool()> is_enabled;
  std::function<void()> enable;
  std::function<void()> disable;
};

// The nine entries, top to bottom; `stop_icon` runs after sign-out and quit.
std::vector<MenuEntry> session_menu(const TrayActions& actions, const AutostartSwitch& autostart,
                                    std::function<void()> stop_icon);

class TrayApp {
 public:
  // On the session's thread. Throws std::invalid_argument without a required action, and
  // TrayError when the second (ASCII-folded) attempt at the icon fails too.
  TrayApp(TrayActions actions, const ArgbImage& idle_image, const ArgbImage& checking_image,
          AutostartSwitch autostart = {}, const TrayIconFactory& create = {});
  ~TrayApp();
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  // Any thread; never fails.
  void set_checking(bool checking);
  // Shows the icon without blocking; throws TrayError.
  void run_detached(std::function<void()> setup = {});
  // Any thread; idempotent; never fails.
  void stop();

  struct Parts;

 private:
  std::shared_ptr<Parts> parts_;
};

}  // namespace trelvo::ui::win32
