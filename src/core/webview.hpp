#pragma once
// The session's embedded web-view window. Created on the main thread; every operation may be
// called from any thread and is carried out on the toolkit's main thread.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/api_client.hpp"
#include "core/owner_queue.hpp"
#include "core/page_release.hpp"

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
  // The service's address: its pages, in every frame, tell the window when the user has
  // typed or changed something, so that such a page is never put away while hidden.
  std::string service_origin;
  std::chrono::milliseconds hidden_release_delay = HIDDEN_RELEASE_DELAY;
  // Where there is no web view and the default browser shows the service instead: called on
  // each show, off the window's thread, with the page asked for since the last show; gives the
  // pages to open, in order. Unset: that page, else the service's address.
  std::function<std::vector<std::string>(const std::optional<std::string>& target)> browser_pages;
};

// The first size of the content: the wished size, made smaller where the work area (less the
// window's decorations) is smaller, but not below the fitted minimum.
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
Size fitted_size(Size wished, Size work_area, Size decorations, Size minimum);
// The smallest size of the content: the wished minimum, made smaller where the work area less
// the decorations is smaller, so that a small or scaled screen still holds the whole window.
Size fitted_minimum(Size minimum, Size work_area, Size decorations);

// How long a call from another thread waits for the running main loop to take it up before it
// gives up with a WindowError; an operation given up is cancelled and never runs.
inline constexpr std::chrono::milliseconds CALL_TIMEOUT{2000};
inline constexpr std::string_view DEFAULT_DOWNLOAD_NAME = "indirilen-dosya";

// The question put to the user when a page asks to stay as they leave it.
inline constexpr std::string_view LEAVE_QUESTION =
    "Bu sayfadan ayrılmak istiyor musunuz? Yaptığınız değişiklikler kaydedilmemiş olabilir.";
inline constexpr std::string_view LEAVE_ANSWER = "Ayrıl";
inline constexpr std::string_view STAY_ANSWER = "Sayfada Kal";

// Runs at the start of every document: in the frames of `origin` it tells the window, once a
// document, that the user has typed or changed a field or edited content. An empty origin
// stands for every page of the web.
std::string edit_guard_script(const std::string& origin);
inline constexpr std::string_view EDIT_MESSAGE = "trelvoEdited";

// How the web process of the page ended, as far as the window's recovery cares.
struct ProcessEnd {
  bool memory_limit = false;  // else it crashed
};

// The keyboard shortcuts of the window, decoded by the toolkit.
enum class Shortcut { reload, zoom_in, zoom_out, zoom_reset, back, forward };

// The window's behaviour, whatever draws it: a toolkit derives from it, implements the `*_impl`
// hooks with its own calls and reports its events. Made by make_window_engine (core/toolkit.hpp).
class WindowEngine : public std::enable_shared_from_this<WindowEngine> {
 public:
  virtual ~WindowEngine() = default;
  WindowEngine(const WindowEngine&) = delete;
  WindowEngine& operator=(const WindowEngine&) = delete;

  // The operations of WebWindow, with the same rules.
  void set_closing_handler(std::function<bool()> handler);
  void set_minimize_on_close(bool minimize);
  int add_loaded_handler(std::function<void()> handler);
  void remove_loaded_handler(int id);
  void set_download_notifier(std::function<void(const api::Notification&)> notify);
  void show(const std::optional<std::string>& activation_token);
  void restore();
  void hide();
  void reveal_minimised();
  void load_url(const std::string& url, std::function<void()> once_loaded = {});
  void remove_cookies(const std::string& host, std::function<void(bool removed)> done);
  void destroy();
  void run(std::function<void()> on_start, const std::string& icon_path, bool private_mode,
           const std::string& storage_dir);
  // What the handle's destructor does: the window goes, on the main loop when called off it.
  void release();
  // True where there is no web view and a show opens the default browser instead.
  virtual bool opens_in_browser() const { return false; }

 protected:
  explicit WindowEngine(WindowOptions window_options);

  const WindowOptions& options() const { return options_; }
  // Main thread: true once the window is gone (closed() was reported).
  bool is_destroyed() const { return destroyed_; }

  // Events the toolkit reports, on the main thread.
  bool closing();  // the close button: false keeps the window
  void closed();   // the window is gone; the toolkit has dropped its objects
  // `posted`: the page came by a form POST (or its history entry would resubmit one).
  void load_committed(bool posted = false);
  void load_finished();
  void load_cancelled();  // a load cut short by a newer navigation or a download
  void process_ended(ProcessEnd end);
  void new_window_requested(const std::string& uri);
  // What a click on a link in the page leads to. False: the toolkit ignores the navigation.
  bool keeps_navigation(const std::string& uri, bool user_gesture);
  void open_externally(const std::string& uri);
  void permission_refused(std::string_view kind);
  bool shortcut(Shortcut action);  // false when it failed
  void window_hidden();
  void window_shown();
  void leave_timer_fired();
  // The page's beforeunload question. True: the release's own, to be answered "stay" unseen;
  // false: the user's navigation, to be put to the user with LEAVE_QUESTION.
  bool leave_question_is_ours();
  void page_closed();  // the page agreed to be left
  void page_edited();  // the edit guard's message
  void content_released(bool done);
  // The path a new download is written to, kept unique among the owner's running downloads.
  // Throws when no place can be made; the toolkit then cancels the download.
  static std::filesystem::path reserve_download(const std::weak_ptr<WindowEngine>& owner,
                                                const std::filesystem::path& directory,
                                                std::string_view suggested);
  static void download_done(const std::weak_ptr<WindowEngine>& owner,
                            const std::filesystem::path& path, bool failed,
                            const std::string& error);

  // Hooks the toolkit implements. Only the first is called off the main thread.
  virtual void post_impl(std::function<void()> task) = 0;  // always queued, never run here
  virtual void run_loop_impl() = 0;  // until quit_loop_impl(); then releases the view's objects
  virtual void quit_loop_impl() = 0;
  virtual void build_view_impl(bool private_mode, const std::string& storage_dir) = 0;
  virtual bool has_view_impl() const = 0;
  virtual std::optional<std::string> set_icon_impl(const std::string& path) = 0;  // error text
  virtual void first_present_impl() = 0;  // fitted size, everything shown, presented
  virtual void present_impl(const std::optional<std::string>& activation_token) = 0;
  virtual void deiconify_impl() = 0;
  virtual void minimise_impl() = 0;
  // A hidden window shown minimised; toolkits that can map it iconified at once override it.
  virtual void show_minimised_impl() {
    present_impl(std::nullopt);
    minimise_impl();
  }
  virtual void hide_impl() = 0;
  virtual void destroy_impl() = 0;  // the toolkit then reports closed()
  virtual bool visible_impl() const = 0;
  virtual void load_uri_impl(const std::string& uri) = 0;
  virtual void load_html_impl(const std::string& html) = 0;  // base URI "about:blank"
  virtual void reload_impl() = 0;
  virtual std::optional<std::string> uri_impl() const = 0;
  virtual bool loading_impl() const = 0;
  virtual double zoom_impl() const = 0;
  virtual void set_zoom_impl(double level) = 0;
  virtual void go_back_impl() = 0;  // no-op when it cannot
  virtual void go_forward_impl() = 0;
  virtual void open_externally_impl(const std::string& uri) = 0;  // logs its own failure
  // The page's script; `done` (may be empty) gets its string result, nullopt for another.
  virtual void evaluate_impl(const std::string& script,
                             std::function<void(std::optional<std::string>)> done) = 0;
  // The page's beforeunload: then leave_question_is_ours() or page_closed().
  virtual void ask_to_leave_impl() = 0;
  // The stored cookies of the host and of the domains above it; `done` gets an error text or
  // nothing, on the main thread. An engine without a cookie store reports that.
  virtual void remove_cookies_impl(const std::string& host,
                                   std::function<void(std::optional<std::string>)> done);
  // Ends the web process, or puts the page to sleep where suspends_content_impl(); then
  // content_released(), within the call or later.
  virtual void release_content_impl() = 0;
  virtual bool suspends_content_impl() const { return false; }
  virtual void resume_content_impl() {}
  // Repeating, until stopped; a new start replaces the running timer.
  virtual void start_timer_impl(std::chrono::milliseconds period) = 0;  // leave_timer_fired
  virtual void stop_timer_impl() = 0;

 private:
  void call(std::function<void(WindowEngine&)> operation);
  void require_window() const;
  void navigate(const std::string& url);
  void reload();
  void show_error_page();
  void run_loaded_handlers();
  void notify_download(api::Notification notification);
  PageFacts page_facts() const;
  std::chrono::milliseconds release_delay() const;
  void step(ReleaseEvent event, const PageFacts& facts = {});
  void probe_page();

  WindowOptions options_;
  // The main thread, which made the engine, owns it; other threads reach it only through here.
  OwnerQueue queue_;
  std::atomic<bool> destroyed_{false};
  bool in_main_loop_ = false;
  std::optional<std::string> pending_url_;

  std::mutex handlers_mutex_;
  std::function<bool()> closing_handler_;
  std::atomic<bool> minimize_on_close_{false};
  std::vector<std::pair<int, std::function<void()>>> loaded_handlers_;
  int next_handler_id_ = 1;
  std::function<void(const api::Notification&)> download_notifier_;

  PageRelease release_;
  bool page_edited_ = false;  // since the page's last load
  bool page_posted_ = false;

  bool load_interrupted_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_crash_;
  bool showing_error_page_ = false;
  std::string error_page_target_;
  std::set<std::filesystem::path> reserved_downloads_;
};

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

  // Any thread; a failure (the window already destroyed, …) throws WindowError. Off the main
  // thread the call is carried out there and waits for it: until the main loop runs, then at
  // most CALL_TIMEOUT for the loop to take it up (else it fails and never runs), then for
  // its end. A load_url before run() is remembered and replaces the initial content. Its `once_loaded`
  // runs on the window's thread when the first page after it has loaded, even one that loads
  // before load_url returns; never for a page that was there already.
  // With the desktop's activation token of the start that asked for the window, the window
  // may take the focus where the desktop would refuse it otherwise.
  void show(const std::optional<std::string>& activation_token = std::nullopt);
  void restore();
  void hide();
  // A hidden window comes back minimised, reachable from the task list; otherwise nothing.
  void reveal_minimised();
  void load_url(const std::string& url, std::function<void()> once_loaded = {});
  // Removes the stored cookies of the host (and of the domains above it, as the engine keeps
  // them together), leaving the rest of the storage. `done` runs once on the window's thread
  // when they are gone, with false when that failed (logged here).
  void remove_cookies(const std::string& host, std::function<void(bool removed)> done);
  void destroy();
  // Any thread: a show opens the pages in the default browser (WindowOptions::browser_pages).
  bool opens_in_browser() const;

  // Main thread: runs the toolkit's main loop until the window is destroyed. `on_start` runs once
  // as the loop starts, on the main thread. Returns at once when the window is already gone.
  void run(std::function<void()> on_start, const std::string& icon_path, bool private_mode,
           const std::string& storage_dir);

 private:
  std::shared_ptr<WindowEngine> engine_;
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

// Text for HTML content and attribute values: the five markup characters and the control
// characters as references, everything else as it is.
std::string html_escape(std::string_view text);

// Whether a cookie store's domain ("trelvo.example", ".trelvo.example" or the host itself)
// holds cookies that the host is sent.
bool domain_covers_host(std::string_view domain, std::string_view host);
// Shown instead of an empty window when the web process ends twice within a minute; its link
// loads `target` again when that is a page of the web.
// `reason` says why the page is not shown; the default is a web process that ended.
std::string error_page(const std::string& target,
                       const std::string& reason =
                           "Trelvo sayfasını gösteren işlem beklenmedik biçimde kapandı.");

}  // namespace trelvo::webview
