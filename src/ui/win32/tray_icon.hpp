#pragma once
// The Windows tray's own calls: the tray thread with its hidden window and message loop, the
// Shell_NotifyIconW icon (version 4) with its popup menu, and its images. What the menu holds
// and does is the portable TrayApp's (core/tray.cpp); ui/win32/tray.cpp puts them together.

#include <windows.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "core/tray_backend.hpp"

namespace trelvo::ui::win32 {

inline constexpr std::string_view TRAY_COMPONENT = "Shell_NotifyIcon";
// The class of the icon's hidden owner window; its title is the icon's name.
inline constexpr const wchar_t* TRAY_WINDOW_CLASS = L"TrelvoTrayWindow";
// The icon's id under its owner window (NOTIFYICONDATAW::uID).
inline constexpr UINT TRAY_ICON_ID = 1;
// The message that the shell sends the owner window for the icon's events
// (NOTIFYICONDATAW::uCallbackMessage).
inline constexpr UINT TRAY_CALLBACK_MESSAGE = WM_APP + 1;

// A failure of starting the tray thread or of showing the icon.
class TrayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An image made into an icon once, so that swapping images costs no conversion. Pinned.
class TrayImage {
 public:
  // Through a 32-bit ARGB DIB section; throws TrayError on an empty or inconsistent image.
  explicit TrayImage(const tray::RgbaImage& image);
  ~TrayImage();
  TrayImage(const TrayImage&) = delete;
  TrayImage& operator=(const TrayImage&) = delete;
  HICON handle() const { return icon_; }

 private:
  HICON icon_ = nullptr;
};

// The tray thread "trelvo-tray": a hidden top-level window (a message-only one would miss the
// "TaskbarCreated" broadcast) and its message loop, which runs the queued work, the icon's
// events and its menu. Its thread ends when the last handle to it goes; nothing joins it.
class TrayLoop {
 public:
  // Returns once the window is there; throws TrayError when it cannot be made.
  TrayLoop();
  ~TrayLoop();
  TrayLoop(const TrayLoop&) = delete;
  TrayLoop& operator=(const TrayLoop&) = delete;

  // Any thread; queued to the window, so that it also runs while the menu is open.
  void post(std::function<void()> work) const;
  // Any thread.
  bool in_loop() const;

  // On the loop: the Shell_NotifyIcon icon of `description` on this loop's window, added by
  // show(); and a watch of the taskbar, always there, that tells when Explorer starts anew.
  std::unique_ptr<tray::Backend> create_icon(tray::IconSpec description) const;
  std::unique_ptr<tray::HostWatch> watch_taskbar(tray::HostChanged changed) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Throws TrayError when a menu text cannot be turned into a wide string.
void check_menu_texts(const tray::Menu& menu);

}  // namespace trelvo::ui::win32
