#pragma once
// The session's tray icon with its menu and checking badge.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/tray_backend.hpp"
#include "core/tray_images.hpp"

namespace trelvo::tray {

// What the last poll found, told apart in the title.
enum class ServiceState { connected, unreachable, failing, sign_in_needed };

// The title for a state, without the checking suffix; ASCII, as some trays can show no more.
const char* title_for(ServiceState state);

// What the tray is built from; the program uses the defaults.
struct TrayOptions {
  // Where the base image is read from; empty means the asset "icon.png".
  std::filesystem::path icon_path;
  TrayToolkit toolkit = native_tray_toolkit();
};

class TrayApp {
 public:
  // On the main thread. A failure of the second (ASCII-folded) attempt throws. The tray's loop
  // is the main loop on GTK and a tray thread of its own on Windows; run_detached, set_checking
  // and stop called off the loop are queued to it.
  TrayApp(std::function<void()> on_poll_now, std::function<void()> on_logout,
          std::function<void()> on_quit, std::function<void()> on_show_window = {});
  TrayApp(TrayOptions options, std::function<void()> on_poll_now, std::function<void()> on_logout,
          std::function<void()> on_quit, std::function<void()> on_show_window = {});
  ~TrayApp();
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  // Any thread; never fails; before run_detached it is remembered, after stop ignored.
  void set_checking(bool checking);
  // Any thread; never fails; as set_checking.
  void set_service_state(ServiceState state);
  // Any thread; queued as set_checking. A balloon on the shown icon, where its back-end has
  // them; nothing otherwise.
  void show_balloon(std::string title, std::string text, std::function<void()> on_click);
  // Main thread. Shows the icon without blocking; `setup` runs once when the icon is ready.
  // For the rest of its life the icon is shown by the first of the toolkit's host kinds that is
  // there (GTK: a StatusNotifierItem while a StatusNotifierWatcher is on the session bus, else
  // an XEmbed icon while an X11 system tray is there; Windows: Shell_NotifyIcon), else not
  // shown; it moves when trays come and go.
  void run_detached(std::function<void()> setup = {});
  // Main thread, before run_detached. Told on the loop whether the icon is shown, once
  // when run_detached has chosen, and again whenever that changes.
  void set_shown_handler(std::function<void(bool shown)> handler);
  // Any thread, idempotent, never fails.
  void stop();

  // On the loop; what the icon shows now.
  const RgbaImage& idle_image() const;
  const RgbaImage& checking_image() const;
  bool showing_checking() const;
  std::string title() const;
  bool running() const;
  // "StatusNotifierItem", "GtkStatusIcon" or "Shell_NotifyIcon", the back-end that shows the icon now; empty
  // while it is not shown.
  std::string backend_name() const;
  // The StatusNotifierItem's well-known bus name; empty on the XEmbed back-end.
  std::string bus_name() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace trelvo::tray
