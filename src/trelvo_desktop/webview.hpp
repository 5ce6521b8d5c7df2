#pragma once
// The session's embedded web-view window. Created on the main thread; every operation may be
// called from any thread and is carried out on the GTK main thread.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace trelvo::webview {

class WindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WindowOptions {
  std::string title;
  std::string html;  // the initial content
  int width = 1280;
  int height = 840;
  int min_width = 480;
  int min_height = 360;
};

class WebWindow {
 public:
  explicit WebWindow(WindowOptions options);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Answers false to veto the close; runs on the main thread. Set before run().
  void set_closing_handler(std::function<bool()> handler);
  // Handlers run on the main thread each time a page has finished loading.
  int add_loaded_handler(std::function<void()> handler);
  void remove_loaded_handler(int id);

  // Any thread; a failure (the window already destroyed, …) throws WindowError.
  void show();
  void restore();
  void hide();
  void load_url(const std::string& url);
  void destroy();

  // Main thread: runs the GTK main loop until the window is destroyed. `on_start` runs once
  // as the loop starts, on the main thread.
  void run(std::function<void()> on_start, const std::string& icon_path, bool private_mode,
           const std::string& storage_dir);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace trelvo::webview
