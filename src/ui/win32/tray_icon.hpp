#pragma once
// The Windows tray component: a Shell_NotifyIconW icon (version 4) owned by a hidden window
// with a thread and message loop of its own, its popup menu, and its images. The icon and its
// menu are given as plain descriptions, so any menu model can provide them.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trelvo::ui::win32 {

inline constexpr std::string_view TRAY_COMPONENT = "Shell_NotifyIcon";
// The class of the icon's hidden owner window; its title is the icon's name.
inline constexpr const wchar_t* TRAY_WINDOW_CLASS = L"TrelvoTrayWindow";
// The icon's id under its owner window (NOTIFYICONDATAW::uID).
inline constexpr UINT TRAY_ICON_ID = 1;

// A failure of creating or showing the icon.
class TrayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Straight (not premultiplied) 0xAARRGGBB pixels, rows top to bottom without padding.
struct ArgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// An image made into an icon once, so that swapping images costs no conversion. Pinned.
class TrayImage {
 public:
  // Through a 32-bit ARGB DIB section; throws TrayError on an empty or inconsistent image.
  explicit TrayImage(const ArgbImage& image);
  ~TrayImage();
  TrayImage(const TrayImage&) = delete;
  TrayImage& operator=(const TrayImage&) = delete;
  HICON handle() const { return icon_; }

 private:
  HICON icon_ = nullptr;
};

enum class MenuEntryKind { heading, item, separator, check };

struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::item;
  std::string text;  // UTF-8; unused for a separator
  bool is_default = false;  // also run when the icon itself is clicked
  bool enabled = true;      // a heading is always disabled
  std::function<void()> action;  // on the tray thread; empty: nothing happens
  std::function<bool()> checked;  // check entries: asked on the tray thread each time the menu opens
};

struct TrayIconDescription {
  std::string name;   // the title of the owner window
  std::string title;  // the tooltip
  std::shared_ptr<const TrayImage> image;
  std::vector<MenuEntry> menu;
};

class TrayIcon {
 public:
  // Converts the texts and checks the description; shows nothing yet. Throws TrayError.
  explicit TrayIcon(TrayIconDescription description);
  // Stops the icon; its thread ends by itself.
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Starts the tray thread, which adds the icon and calls `setup` once it is there; returns
  // once the icon is added. Throws TrayError when it cannot be. Only the first call counts.
  void run_detached(std::function<void()> setup = {});
  // Any thread, at any point of the icon's life; ignored after stop. Never throw.
  void set_image(std::shared_ptr<const TrayImage> image);
  void set_title(const std::string& title);
  // Any thread, the tray thread included; removes the icon and ends the thread. Idempotent.
  void stop();
  bool running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Creates the icon; when that fails, logs the warning and tries once more with every menu
// text folded to ASCII (the title is kept). A failure of the second attempt throws.
// `create` makes one attempt; the default is the TrayIcon constructor.
using TrayIconFactory = std::function<std::unique_ptr<TrayIcon>(TrayIconDescription)>;
std::unique_ptr<TrayIcon> create_tray_icon(TrayIconDescription description,
                                           const TrayIconFactory& create = {});

// Folds the Turkish letters to ASCII, code point by code point; other text stays as it is.
std::string ascii_safe(std::string_view text);

}  // namespace trelvo::ui::win32
