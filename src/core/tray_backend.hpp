#pragma once
// What TrayApp needs of a tray back-end (an icon made from a name, an image, a title and a
// menu model) and of the front-end that makes back-ends. On the tray's loop only, unless said.

#include <filesystem>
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
  // A balloon beside the icon whose click runs `on_click`; false where the back-end has none.
  virtual bool show_balloon(const std::string& /*title*/, const std::string& /*text*/,
                            std::function<void()> /*on_click*/) {
    return false;
  }
};

// Tells whether a tray host of one kind is there, now and whenever that changes, until it is
// destroyed. `changed` runs on the tray's loop, possibly repeating the present state.
class HostWatch {
 public:
  virtual ~HostWatch() = default;
  virtual bool present() const = 0;
};
using HostChanged = std::function<void(bool present)>;

// One kind of tray host that a front-end can show the icon in.
struct TrayHost {
  std::string_view component;  // the back-end's name, as its component_name() gives it
  std::function<std::unique_ptr<Backend>(IconSpec)> create;
  // Empty, or a watch that gives nullptr: no host of this kind can come.
  std::function<std::unique_ptr<HostWatch>(HostChanged)> watch;
  std::string shown_message;  // logged (INFO) when this kind comes to show the icon
};

// What a front-end gives the tray: its loop, its images and its kinds of tray host. The tray's
// menu, actions and host choice are the same on every front-end.
struct TrayToolkit {
  // Any thread; always queued to the tray's loop, never run at once.
  std::function<void(std::function<void()>)> post;
  // Any thread: whether it is the loop's own; empty: the loop is the thread that made the
  // TrayApp (the main loop).
  std::function<bool()> in_loop;
  std::function<RgbaImage(const std::filesystem::path&)> load_icon;
  std::function<RgbaImage(const RgbaImage&)> add_badge;
  // Throws when the front-end cannot write one of the menu's texts; empty: it writes them all.
  std::function<void(const Menu&)> check_menu;
  // In order of preference; the icon goes to the first one that is there and takes it.
  std::vector<TrayHost> hosts;
  std::string no_host_message;  // logged (WARNING) when no host shows the icon
};

// The front-end's own toolkit (ui/gtk/tray.cpp on Linux, ui/win32/tray.cpp on Windows).
TrayToolkit native_tray_toolkit();

// Runs an enabled item's action; a failure is logged, not thrown. On the tray's loop.
void run_item(const MenuItem& entry);

// Folds the Turkish letters to ASCII, code point by code point; other text stays as it is.
std::string ascii_safe(std::string_view text);

}  // namespace trelvo::tray
