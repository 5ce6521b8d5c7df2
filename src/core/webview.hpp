#pragma once
// The session's embedded web-view window. Created on the main thread; every operation may be
// called from any thread and is carried out on the toolkit's main thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/api_client.hpp"

namespace trelvo::webview {

class WindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long the window stays hidden before its page is asked whether it may be left, and how
// often it is asked again while it wants to stay.
inline constexpr std::chrono::milliseconds HIDDEN_RELEASE_DELAY = std::chrono::minutes(3);

struct WindowOptions {
  std::string title;
  std::string html;  // the initial content
  int width = 1280;
  int height = 840;
  int min_width = 480;   // of the content, decorations not included
  int min_height = 360;
  std::chrono::milliseconds hidden_release_delay = HIDDEN_RELEASE_DELAY;
};

// The first size of the content: the wished size, made smaller where the work area (less the
// window's decorations) is smaller.
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
Size fitted_size(Size wished, Size work_area, Size decorations, Size minimum);

// How long a call from another thread waits for the main thread to take it up before it gives
// up with a WindowError; an operation given up is cancelled and never runs.
inline constexpr int CALL_TIMEOUT_MS = 2000;
inline constexpr std::string_view DEFAULT_DOWNLOAD_NAME = "indirilen-dosya";

class WebWindow {
 public:
  explicit WebWindow(WindowOptions options);
  // Any thread: off the main thread the window is destroyed later on the main loop.
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Answers false to veto the close; runs on the main thread. Set before run(). A handler
  // that throws vetoes the close: the window then stays rather than vanish without teardown.
  void set_closing_handler(std::function<bool()> handler);
  // Any thread. While set, the close button minimises the window, without asking the closing
  // handler: with no tray to bring a hidden window back, it stays in the dock instead.
  void set_minimize_on_close(bool minimize);
  // Handlers run on the main thread each time a page has finished loading (not for a load
  // that another navigation interrupted). A handler may remove itself while it runs.
  int add_loaded_handler(std::function<void()> handler);
  void remove_loaded_handler(int id);
  // Says that a download has finished or failed; notifier::notify unless replaced (tests).
  // Called on a thread of its own, so that a slow notification never holds up the window.
  void set_download_notifier(std::function<void(const api::Notification&)> notify);

  // Any thread; a failure (the window already destroyed, …) throws WindowError. Called from
  // another thread before the main loop runs, an operation is queued and the call returns at
  // once; the operation then takes effect when the loop starts (a failure is logged there).
  // A load_url before run() is remembered and replaces the initial content.
  // With the desktop's activation token of the start that asked for the window, the window
  // may take the focus where the desktop would refuse it otherwise.
  void show(const std::optional<std::string>& activation_token = std::nullopt);
  void restore();
  void hide();
  void load_url(const std::string& url);
  void destroy();

  // Main thread: runs the GTK main loop until the window is destroyed. `on_start` runs once
  // as the loop starts, on the main thread. Returns at once when the window is already gone.
  void run(std::function<void()> on_start, const std::string& icon_path, bool private_mode,
           const std::string& storage_dir);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// What a link that asks for a new window leads to.
enum class ExternalTarget { browser, mail, refused };
ExternalTarget classify_external_uri(std::string_view uri);

// The server's suggested file name as a plain name: no directory parts, no leading dots, no
// control characters; DEFAULT_DOWNLOAD_NAME when nothing is left.
std::string safe_download_name(std::string_view suggested);
// `name` in `directory`, or "stem (1).ext", "stem (2).ext", … when a file of that name exists
// or `taken` answers true for the path.
std::filesystem::path unique_download_path(
    const std::filesystem::path& directory, const std::string& name,
    const std::function<bool(const std::filesystem::path&)>& taken = {});

// The next zoom step above (direction > 0) or below the given level.
double next_zoom_level(double current, int direction);

}  // namespace trelvo::webview
