#pragma once
// What TrayApp needs of a tray back-end: an icon made from a name, an image, a title and a
// menu model. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/tray_images.hpp"

namespace trelvo::tray {

struct MenuItem {
  bool separator = false;
  std::string text;
  std::function<void()> action;  // empty: the item does nothing
  bool is_default = false;       // run when the icon itself is activated
  bool enabled = true;
  std::function<bool()> checked;  // set: a check item, asked each time the menu is shown; never throws
};
using Menu = std::vector<MenuItem>;

struct IconSpec {
  std::string name;
  std::string title;
  const RgbaImage* image = nullptr;
  Menu menu;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string_view component_name() const = 0;
  // Makes the icon visible; a failure throws.
  virtual void show() = 0;
  virtual void set_image(const RgbaImage& image) = 0;
  virtual void set_title(const std::string& title) = 0;
  // Removes the icon; idempotent. The back-end's objects live on until it is destroyed.
  virtual void hide() = 0;
  virtual std::string bus_name() const { return {}; }
};

inline constexpr std::string_view SNI_COMPONENT = "StatusNotifierItem";
inline constexpr std::string_view XEMBED_COMPONENT = "GtkStatusIcon";

// Tells whether a tray host of one kind is there, now and whenever that changes, until it is
// destroyed. `changed` runs on the main loop, possibly repeating the present state.
class HostWatch {
 public:
  virtual ~HostWatch() = default;
  virtual bool present() const = 0;
};
using HostChanged = std::function<void(bool present)>;

// Exports the item and its menu on the session bus without claiming a name yet; throws.
std::unique_ptr<Backend> create_sni_backend(IconSpec description);
// Watches the session bus for a StatusNotifierWatcher; nullptr when there is no session bus.
std::unique_ptr<HostWatch> watch_sni_watcher(HostChanged changed);
// Needs a display; throws without one. The icon may appear before show().
std::unique_ptr<Backend> create_xembed_backend(IconSpec description);
// Watches for an owner of the X11 system-tray selection; nullptr when the display is not X11.
std::unique_ptr<HostWatch> watch_xembed_tray(HostChanged changed);

// Folds the Turkish letters to ASCII, code point by code point; other text stays as it is.
std::string ascii_safe(std::string_view text);

}  // namespace trelvo::tray
