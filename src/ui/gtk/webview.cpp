// The web-view window on Linux: a GTK 3 window around a WebKitGTK (4.1 API) web view.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "ui/gtk/gtk_compat.hpp"
#include "core/log.hpp"
#include "core/notifier.hpp"
#include "core/platform.hpp"
#include "core/webview.hpp"

namespace trelvo::webview {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.webview"};

constexpr const char* PROGRAM_NAME = "trelvo-desktop";
constexpr const char* CLOSED = "Pencere kapatılmış.";
constexpr const char* NOT_ANSWERING =
    "Pencere işlemi zamanında yapılamadı: ana döngü yanıt vermiyor.";
constexpr auto CRASH_WINDOW = std::chrono::minutes(1);

template <typename T>
struct GObjectUnref {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string html_escape(const std::string& text) {
  std::unique_ptr<char, decltype(&g_free)> escaped(g_markup_escape_text(text.c_str(), -1),
                                                   &g_free);
  return escaped.get();
}

// Shown instead of an empty window when the web process ends twice within a minute.
std::string error_page(const std::string& target) {
  std::string href = classify_external_uri(target) == ExternalTarget::browser
                         ? html_escape(target)
                         : std::string("about:blank");
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>Trelvo - Sayfa görüntülenemedi</title>
<style>
  html,body{margin:0;padding:0;height:100%;background:#0b0d17;
    display:flex;align-items:center;justify-content:center;
    font-family:-apple-system,Segoe UI,Roboto,Arial,sans-serif;}
  .wrap{text-align:center;color:#c7c9da;max-width:28em;padding:0 1em;}
  h1{font-size:18px;font-weight:600;margin:0 0 10px;}
  p{font-size:14px;margin:0 0 22px;}
  a{display:inline-block;padding:9px 20px;border-radius:6px;background:#7c5cff;
    color:#fff;text-decoration:none;font-size:14px;font-weight:500;}
</style></head>
<body><div class="wrap"><h1>Sayfa görüntülenemedi</h1>
<p>Trelvo sayfasını gösteren işlem beklenmedik biçimde kapandı.</p>
<a id="reload" href=")" +
         href + R"(">Yeniden Yükle</a></div></body></html>)";
}

std::string termination_reason(WebKitWebProcessTerminationReason reason) {
  return reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "bellek sınırı aşıldı" : "çöktü";
}

std::string permission_kind(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return "bildirim";
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return "konum";
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return "kamera/mikrofon";
  return G_OBJECT_TYPE_NAME(request);
}

std::string scheme_of(const std::string& uri) {
  auto colon = uri.find(':');
  return colon == std::string::npos ? uri : uri.substr(0, colon);
}

void on_launched(GObject*, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<char, decltype(&g_free)> uri(static_cast<char*>(data), &g_free);
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &raw)) return;
  GErrorPtr error(raw);
  _log.warning(std::string("Bağlantı varsayılan programla açılamadı (") + uri.get() +
               "): " + (error ? error->message : "bilinmeyen hata"));
}

// Never a second web view: what asks for a new window goes to the desktop's own programs.
void open_externally(const std::string& uri) {
  switch (classify_external_uri(uri)) {
    case ExternalTarget::browser:
      _log.info("Yeni pencere isteği varsayılan tarayıcıda açılıyor: " + uri);
      break;
    case ExternalTarget::mail:
      _log.info("E-posta bağlantısı varsayılan e-posta programında açılıyor.");
      break;
    case ExternalTarget::refused:
      _log.warning("Yeni pencere isteği açılmadı: \"" + scheme_of(uri) +
                   "\" adresleri desteklenmiyor.");
      return;
  }
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, on_launched,
                                          g_strdup(uri.c_str()));
}

std::filesystem::path download_directory() {
  const char* directory = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (directory && *directory) return directory;
  return platform::home_dir();
}

// A request from another thread, queued on the main loop; the caller may have stopped waiting.
struct Outcome {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool started = false;
  bool done = false;
  bool abandoned = false;
  bool cancelled = false;  // the caller gave up before the operation began: it never runs
  std::optional<std::string> error;
};

}  // namespace

struct WebWindow::Impl : std::enable_shared_from_this<WebWindow::Impl> {
  explicit Impl(WindowOptions window_options);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool on_main_thread() const {
    return std::this_thread::get_id() == main_thread ||
           g_main_context_is_owner(g_main_context_default());
  }
  void call(std::function<void(Impl&)> operation);
  void post(std::function<void(Impl&)> operation, std::shared_ptr<Outcome> outcome);

  // The rest runs on the main thread only.
  void require_window() const {
    if (destroyed || !window) throw WindowError(CLOSED);
  }
  void build_view(bool private_mode, const std::string& storage_dir);
  void release_context();
  void present(const std::optional<std::string>& activation_token);
  void fit_to_work_area();
  void navigate(const std::string& url);
  void reload();
  void show_error_page();
  void run_loaded_handlers();
  void notify_download(api::Notification notification);

  WindowOptions options;
  std::thread::id main_thread;
  GtkWidget* window = nullptr;  // owned by GTK as a toplevel
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitWebContext> context;
  std::atomic<bool> destroyed{false};
  std::atomic<bool> loop_started{false};
  bool in_main_loop = false;
  std::optional<std::string> pending_url;

  std::mutex handlers_mutex;
  std::function<bool()> closing_handler;
  std::atomic<bool> minimize_on_close{false};
  std::vector<std::pair<int, std::function<void()>>> loaded_handlers;
  int next_handler_id = 1;
  std::function<void(const api::Notification&)> download_notifier;

  std::optional<WebKitCacheModel> shown_cache_model;  // while the window is hidden
  // A page put away while hidden: asked whether it may be left, and brought back on show.
  guint leave_timer = 0;
  bool asking_to_leave = false;
  unsigned shown_count = 0;  // an answer that arrives after a show belongs to an older hiding
  std::optional<std::string> released_uri;
  std::optional<std::pair<double, double>> released_scroll;
  std::optional<std::pair<double, double>> scroll_to_restore;  // once the page has loaded again

  bool load_interrupted = false;
  std::optional<std::chrono::steady_clock::time_point> last_crash;
  bool showing_error_page = false;
  std::string error_page_target;
  std::set<std::filesystem::path> reserved_downloads;
};

namespace {

using Impl = WebWindow::Impl;

struct Task {
  std::shared_ptr<Impl> impl;
  std::function<void(Impl&)> operation;
  std::shared_ptr<Outcome> outcome;
};

gboolean run_task(gpointer data) noexcept {
  auto* task = static_cast<Task*>(data);
  {
    std::lock_guard lock(task->outcome->mutex);
    if (task->outcome->cancelled) return G_SOURCE_REMOVE;
    task->outcome->started = true;
  }
  task->outcome->done_changed.notify_all();
  std::optional<std::string> error;
  try {
    task->operation(*task->impl);
  } catch (const std::exception& failure) {
    error = failure.what();
  } catch (...) {
    error = "bilinmeyen hata";
  }
  bool abandoned = false;
  {
    std::lock_guard lock(task->outcome->mutex);
    task->outcome->done = true;
    task->outcome->error = error;
    abandoned = task->outcome->abandoned;
  }
  task->outcome->done_changed.notify_all();
  if (abandoned && error) _log.warning("Sıradaki pencere işlemi yapılamadı: " + *error);
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) noexcept { delete static_cast<Task*>(data); }

gboolean run_start(gpointer data) noexcept {
  auto* start = static_cast<std::function<void()>*>(data);
  try {
    if (*start) (*start)();
  } catch (...) {
    _log.error("Pencerenin başlangıç işlevi hata verdi.", std::current_exception());
  }
  return G_SOURCE_REMOVE;
}

void free_start(gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); }

gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer data) noexcept {
  auto* self = static_cast<Impl*>(data);
  if (self->minimize_on_close) {
    gtk_window_iconify(GTK_WINDOW(window));
    return TRUE;
  }
  std::function<bool()> handler;
  {
    std::lock_guard lock(self->handlers_mutex);
    handler = self->closing_handler;
  }
  if (!handler) return FALSE;
  try {
    return handler() ? FALSE : TRUE;
  } catch (...) {
    _log.error("Pencere kapanırken çağrılan işlev hata verdi; pencere açık kalıyor.",
               std::current_exception());
    return TRUE;
  }
}

// An answer still on its way stays expected: a confirmation that arrives after a show is
// answered all the same, not put in front of the user.
void stop_leave_timer(Impl& self) {
  if (self.leave_timer) g_source_remove(self.leave_timer);
  self.leave_timer = 0;
}

gboolean on_leave_timer(gpointer data) noexcept;

void start_leave_timer(Impl& self) {
  if (self.leave_timer || self.released_uri || !self.view) return;
  auto milliseconds = std::max<std::int64_t>(self.options.hidden_release_delay.count(), 1);
  self.leave_timer = g_timeout_add(static_cast<guint>(milliseconds), on_leave_timer, &self);
}

// A hidden page is left only as a browser leaves a tab it closes: when its beforeunload
// answer lets it go. The web process, most of the program's memory, then ends.
gboolean on_leave_timer(gpointer data) noexcept {
  auto* self = static_cast<Impl*>(data);
  if (self->destroyed || !self->view || gtk_widget_get_visible(self->window)) {
    self->leave_timer = 0;
    return G_SOURCE_REMOVE;
  }
  // Only a page of the service comes back by its address; the built-in pages stay.
  const char* uri = webkit_web_view_get_uri(self->view);
  if (!uri || self->showing_error_page || classify_external_uri(uri) != ExternalTarget::browser ||
      webkit_web_view_is_loading(self->view))
    return G_SOURCE_CONTINUE;
  self->asking_to_leave = true;
  webkit_web_view_try_close(self->view);
  // Asked again at the next turn while the page wants to stay; the release stops the timer.
  return G_SOURCE_CONTINUE;
}

// The page's beforeunload confirmation while it is asked: answered "stay", never shown.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) noexcept {
  auto* self = static_cast<Impl*>(data);
  if (!self->asking_to_leave ||
      webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    return FALSE;
  self->asking_to_leave = false;
  webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  _log.info("Gizli pencerenin sayfasında kaydedilmemiş bilgi var; sayfa bellekte tutuluyor.");
  return TRUE;
}

struct LeaveCheck {
  std::weak_ptr<Impl> owner;
  unsigned shown_count = 0;
  std::string uri;
};

void release_page(Impl& self, const std::string& uri,
                  std::optional<std::pair<double, double>> scroll) {
  stop_leave_timer(self);
  if (!compat::terminate_web_process(self.view)) return;
  self.released_uri = uri;
  self.released_scroll = scroll;
  malloc_trim(0);
  _log.info("Pencere uzun süredir gizli; sayfa bellekten çıkarıldı, pencere açılınca yeniden "
            "yüklenecek.");
}

void on_scroll_read(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<LeaveCheck> check(static_cast<LeaveCheck*>(data));
  GError* raw = nullptr;
  GObjectPtr<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw));
  GErrorPtr error(raw);
  auto self = check->owner.lock();
  // Shown again, navigated or gone meanwhile: the page stays as it is.
  if (!self || self->destroyed || !self->view || gtk_widget_get_visible(self->window) ||
      self->shown_count != check->shown_count || self->released_uri)
    return;
  const char* uri = webkit_web_view_get_uri(self->view);
  if (!uri || check->uri != uri) return;
  std::optional<std::pair<double, double>> scroll;
  if (value && jsc_value_is_string(value.get())) {
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value.get()), &g_free);
    std::istringstream numbers(text ? text.get() : "");
    double x = 0, y = 0;
    if (numbers >> x >> y) scroll = std::pair(x, y);
  }
  try {
    release_page(*self, check->uri, scroll);
  } catch (...) {
    _log.error("Gizli pencerenin sayfası bellekten çıkarılamadı.", std::current_exception());
  }
}

// The page has agreed to be left. Its scroll position goes with its address, unless the page
// restores its own (history.scrollRestoration "manual").
void on_close(WebKitWebView* view, gpointer data) noexcept {
  auto* self = static_cast<Impl*>(data);
  if (!self->asking_to_leave) return;
  self->asking_to_leave = false;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || gtk_widget_get_visible(self->window)) return;
  try {
    auto* check = new LeaveCheck{self->weak_from_this(), self->shown_count, uri};
    webkit_web_view_evaluate_javascript(
        view,
        "history.scrollRestoration === 'manual' ? '' : String(scrollX) + ' ' + String(scrollY)",
        -1, nullptr, nullptr, nullptr, on_scroll_read, check);
  } catch (...) {
    _log.error("Gizli pencerenin sayfası bellekten çıkarılamadı.", std::current_exception());
  }
}

void restore_scroll(Impl& self) {
  if (!self.scroll_to_restore || !self.view) return;
  auto [x, y] = *self.scroll_to_restore;
  self.scroll_to_restore.reset();
  auto script = "window.scrollTo(" + std::to_string(x) + ", " + std::to_string(y) + ")";
  webkit_web_view_evaluate_javascript(self.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// A window closed to the tray may stay hidden for hours while the page keeps its caches:
// decoded images, the memory cache, pages kept for going back. WebKit's smallest cache model
// drops them in every web process and keeps them small until the window is shown again.
// (Its memory-pressure settings would do more, but they are fixed when the context is made.)
void on_window_hide(GtkWidget*, gpointer data) noexcept {
  auto* self = static_cast<Impl*>(data);
  if (self->destroyed || !self->context) return;
  self->shown_cache_model = webkit_web_context_get_cache_model(self->context.get());
  webkit_web_context_set_cache_model(self->context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_website_data_manager_clear(
      webkit_web_context_get_website_data_manager(self->context.get()),
      WEBKIT_WEBSITE_DATA_MEMORY_CACHE, 0, nullptr, nullptr, nullptr);
  // What the page's rendering freed in this process goes back to the system, not to the heap.
  malloc_trim(0);
  start_leave_timer(*self);
}

void on_window_show(GtkWidget*, gpointer data) noexcept {
  auto* self = static_cast<Impl*>(data);
  stop_leave_timer(*self);
  ++self->shown_count;
  if (self->context && self->shown_cache_model)
    webkit_web_context_set_cache_model(self->context.get(), *self->shown_cache_model);
  // Before the window maps: the page put away while hidden loads again at once.
  if (self->view && self->released_uri) {
    auto address = std::move(*self->released_uri);
    self->released_uri.reset();
    self->scroll_to_restore = self->released_scroll;
    self->released_scroll.reset();
    webkit_web_view_load_uri(self->view, address.c_str());
  }
}

void on_destroy(GtkWidget*, gpointer data) noexcept {
  auto* self = static_cast<Impl*>(data);
  // Disconnect first: the view's handlers would otherwise run while it is torn down.
  if (self->view) g_signal_handlers_disconnect_by_data(self->view, self);
  stop_leave_timer(*self);
  self->destroyed = true;
  self->window = nullptr;
  self->view = nullptr;
  if (self->in_main_loop) {
    self->in_main_loop = false;
    gtk_main_quit();
  }
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) noexcept {
  auto* self = static_cast<Impl*>(data);
  if (!self->view) return FALSE;
  auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  bool control = modifiers & GDK_CONTROL_MASK;
  bool alt = modifiers & GDK_MOD1_MASK;
  auto key = event->keyval;
  try {
    if ((key == GDK_KEY_F5 && !control && !alt) ||
        (control && !alt && (key == GDK_KEY_r || key == GDK_KEY_R))) {
      self->reload();
      return TRUE;
    }
    if (control && !alt) {
      double zoom = webkit_web_view_get_zoom_level(self->view);
      switch (key) {
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_KP_Add:
          webkit_web_view_set_zoom_level(self->view, next_zoom_level(zoom, 1));
          return TRUE;
        case GDK_KEY_minus:
        case GDK_KEY_underscore:
        case GDK_KEY_KP_Subtract:
          webkit_web_view_set_zoom_level(self->view, next_zoom_level(zoom, -1));
          return TRUE;
        case GDK_KEY_0:
        case GDK_KEY_KP_0:
          webkit_web_view_set_zoom_level(self->view, 1.0);
          return TRUE;
        default:
          break;
      }
    }
    if (alt && !control) {
      if (key == GDK_KEY_Left || key == GDK_KEY_KP_Left) {
        if (webkit_web_view_can_go_back(self->view)) webkit_web_view_go_back(self->view);
        return TRUE;
      }
      if (key == GDK_KEY_Right || key == GDK_KEY_KP_Right) {
        if (webkit_web_view_can_go_forward(self->view)) webkit_web_view_go_forward(self->view);
        return TRUE;
      }
    }
  } catch (...) {
    _log.error("Klavye kısayolu işlenemedi.", std::current_exception());
  }
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
  auto* self = static_cast<Impl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED && self->showing_error_page) {
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && classify_external_uri(uri) == ExternalTarget::browser)
      self->showing_error_page = false;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  // A load that a newer navigation or a download cut short is no finished page: a handler
  // waiting for the next page must not act on the loading page that was just replaced.
  if (self->load_interrupted) {
    self->load_interrupted = false;
    return;
  }
  restore_scroll(*self);
  self->run_loaded_handlers();
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                        gpointer data) noexcept {
  auto* self = static_cast<Impl*>(data);
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    self->load_interrupted = true;
  return FALSE;
}

std::string request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) noexcept {
  try {
    open_externally(request_uri(action));
  } catch (...) {
    _log.error("Yeni pencere isteği işlenemedi.", std::current_exception());
  }
  return nullptr;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) noexcept {
  try {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        open_externally(
            request_uri(webkit_navigation_policy_decision_get_navigation_action(navigation)));
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // The web view cannot show a mailto: page; a click on such a link means the mail
        // program. Every other main-frame navigation stays in the window.
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto uri = request_uri(action);
        if (classify_external_uri(uri) != ExternalTarget::mail) return FALSE;
        if (webkit_navigation_action_is_user_gesture(action)) open_externally(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // WebKit's default drops what it cannot show; a user expects such a file downloaded.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      default:
        return FALSE;
    }
  } catch (...) {
    _log.error("Gezinme kararı verilemedi.", std::current_exception());
    return FALSE;
  }
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                               gpointer) noexcept {
  // The program shows notifications itself; a page's own would double them.
  webkit_permission_request_deny(request);
  _log.info("Sayfanın izin isteği reddedildi (" + permission_kind(request) + ").");
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) noexcept {
  auto* self = static_cast<Impl*>(data);
  if (compat::is_requested_termination(reason)) return;
  try {
    auto now = std::chrono::steady_clock::now();
    bool again = self->last_crash && now - *self->last_crash < CRASH_WINDOW;
    self->last_crash = now;
    if (!again) {
      _log.warning("Web işlemi beklenmedik biçimde sona erdi (" + termination_reason(reason) +
                   "); sayfa yeniden yükleniyor.");
      self->reload();
      return;
    }
    _log.warning("Web işlemi bir dakika içinde yeniden sona erdi (" +
                 termination_reason(reason) + "); hata sayfası gösteriliyor.");
    self->show_error_page();
  } catch (...) {
    _log.error("Web işleminin sona ermesinden sonra sayfa kurtarılamadı.",
               std::current_exception());
  }
}

// Lives as long as its WebKitDownload (object data); the window may be gone before it ends.
struct Download {
  std::weak_ptr<Impl> owner;
  std::filesystem::path path;
  bool failed = false;
  std::string error;
};

Download* download_of(gpointer data) { return static_cast<Download*>(data); }

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested,
                               gpointer data) noexcept {
  auto* state = download_of(data);
  try {
    auto directory = download_directory();
    std::filesystem::create_directories(directory);
    auto owner = state->owner.lock();
    state->path = unique_download_path(
        directory, safe_download_name(suggested ? suggested : ""),
        [&](const std::filesystem::path& path) {
          return owner && owner->reserved_downloads.count(path) > 0;
        });
    if (owner) owner->reserved_downloads.insert(state->path);
    webkit_download_set_destination(download, compat::download_destination(state->path).c_str());
  } catch (...) {
    _log.warning("İndirilen dosya için yer belirlenemedi.", std::current_exception());
    state->failed = true;
    webkit_download_cancel(download);
  }
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) noexcept {
  auto* state = download_of(data);
  state->failed = true;
  if (error) state->error = error->message;
}

void on_download_finished(WebKitDownload*, gpointer data) noexcept {
  auto* state = download_of(data);
  auto owner = state->owner.lock();
  if (owner) owner->reserved_downloads.erase(state->path);
  auto name = state->path.empty() ? std::string(DEFAULT_DOWNLOAD_NAME)
                                  : state->path.filename().string();
  api::Notification notification;
  notification.type = "download";
  if (state->failed) {
    _log.warning("İndirme başarısız oldu: " + name +
                 (state->error.empty() ? "" : " (" + state->error + ")"));
    notification.title = "İndirme başarısız oldu";
    notification.body = "\"" + name + "\" dosyası indirilemedi.";
  } else {
    _log.info("İndirme tamamlandı: " + state->path.string());
    notification.title = "İndirme tamamlandı";
    notification.body = "\"" + name + "\" dosyası " + state->path.parent_path().string() +
                        " klasörüne kaydedildi.";
  }
  if (owner) {
    owner->notify_download(std::move(notification));
  } else {
    std::thread([notification] { notifier::notify(notification); }).detach();
  }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) noexcept {
  auto* self = static_cast<Impl*>(data);
  auto* state = new Download;
  state->owner = self->weak_from_this();
  g_object_set_data_full(G_OBJECT(download), "trelvo-download", state,
                         [](gpointer p) noexcept { delete static_cast<Download*>(p); });
  webkit_download_set_allow_overwrite(download, FALSE);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
}

}  // namespace

// The loading page's background, #0b0d17.
constexpr GdkRGBA BACKGROUND{0x0b / 255.0, 0x0d / 255.0, 0x17 / 255.0, 1.0};
constexpr const char* WINDOW_BACKGROUND_CSS = "window { background-color: #0b0d17; }";

WebWindow::Impl::Impl(WindowOptions window_options)
    : options(std::move(window_options)), main_thread(std::this_thread::get_id()) {
  // The WM class and the desktop's name for the program; the entry may have set it already.
  if (!g_get_prgname()) g_set_prgname(PROGRAM_NAME);
  if (!gtk_init_check(nullptr, nullptr))
    throw WindowError("Grafik arayüz başlatılamadı: ekran bulunamadı.");
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect(window, "hide", G_CALLBACK(on_window_hide), this);
  g_signal_connect(window, "show", G_CALLBACK(on_window_show), this);
  // The loading page's colour from the first frame on, not the theme's light one before it.
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), WINDOW_BACKGROUND_CSS, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

WebWindow::Impl::~Impl() {
  if (leave_timer) g_source_remove(leave_timer);
  release_context();
}

void WebWindow::Impl::release_context() {
  if (!context) return;
  g_signal_handlers_disconnect_by_data(context.get(), this);
  context.reset();
}

void WebWindow::Impl::post(std::function<void(Impl&)> operation,
                           std::shared_ptr<Outcome> outcome) {
  // An idle source, not g_main_context_invoke: before the loop runs, invoke would acquire the
  // free context and run the operation right here, off the main thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task,
                        new Task{shared_from_this(), std::move(operation), std::move(outcome)},
                        free_task);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void WebWindow::Impl::call(std::function<void(Impl&)> operation) {
  if (on_main_thread()) {
    operation(*this);
    return;
  }
  if (destroyed) throw WindowError(CLOSED);
  auto outcome = std::make_shared<Outcome>();
  bool wait = loop_started;
  // Before the loop runs nobody could answer: the operation waits in the queue for it.
  outcome->abandoned = !wait;
  post(std::move(operation), outcome);
  if (!wait) return;
  std::unique_lock lock(outcome->mutex);
  if (!outcome->done_changed.wait_for(lock, std::chrono::milliseconds(CALL_TIMEOUT_MS),
                                      [&] { return outcome->started; })) {
    // Reported as failed, so it must never happen later behind the caller's back.
    outcome->cancelled = true;
    throw WindowError(NOT_ANSWERING);
  }
  // Begun on the main thread: the outcome comes soon and is the caller's to hear.
  outcome->done_changed.wait(lock, [&] { return outcome->done; });
  if (outcome->error) throw WindowError(*outcome->error);
}

void WebWindow::Impl::build_view(bool private_mode, const std::string& storage_dir) {
  GObjectPtr<WebKitWebsiteDataManager> manager;
  if (!private_mode && storage_dir.empty())
    _log.warning("Web verileri için klasör verilmedi; çerezler yalnızca bu oturumda kalacak.");
  if (private_mode || storage_dir.empty()) {
    manager.reset(webkit_website_data_manager_new_ephemeral());
  } else {
    std::filesystem::path directory(storage_dir);
    std::error_code failure;
    std::filesystem::create_directories(directory, failure);
    if (failure)
      _log.warning("Web verileri klasörü oluşturulamadı (" + storage_dir +
                   "): " + failure.message());
    auto cache = (directory / "cache").string();
    manager.reset(webkit_website_data_manager_new("base-data-directory", storage_dir.c_str(),
                                                  "base-cache-directory", cache.c_str(),
                                                  nullptr));
  }
  context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  if (!private_mode && !storage_dir.empty()) {
    // Without it WebKitGTK keeps cookies in memory and the web session dies with the program.
    auto cookies = (std::filesystem::path(storage_dir) / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(
        webkit_web_context_get_cookie_manager(context.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), this);

  view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context.get()));
  webkit_web_view_set_background_color(view, &BACKGROUND);
  // On the content: on the toplevel it would count the client-side shadow as window.
  gtk_widget_set_size_request(GTK_WIDGET(view), options.min_width, options.min_height);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "close", G_CALLBACK(on_close), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  if (pending_url) {
    webkit_web_view_load_uri(view, pending_url->c_str());
    pending_url.reset();
  } else {
    webkit_web_view_load_html(view, options.html.c_str(), "about:blank");
  }
}

void WebWindow::Impl::present(const std::optional<std::string>& activation_token) {
  auto* gtk_window = GTK_WINDOW(window);
  if (activation_token) {
    // GTK takes the focus with it: Wayland's activation, or the X11 start's timestamp.
    gtk_window_set_startup_id(gtk_window, activation_token->c_str());
    gtk_window_present(gtk_window);
    return;
  }
  // Without a token an X11 window manager that prevents focus stealing wants a real
  // timestamp: GTK's own is that of the last input event, and none came from this start.
  GdkWindow* surface = gtk_widget_get_window(window);
  guint32 time = GDK_CURRENT_TIME;
  if (surface && GDK_IS_X11_WINDOW(surface)) time = gdk_x11_get_server_time(surface);
  gtk_window_present_with_time(gtk_window, time);
}

void WebWindow::Impl::fit_to_work_area() {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // What the window adds around its content: a client-side title bar and shadow.
  gtk_widget_realize(window);
  int window_width = 0, window_height = 0, content_width = 0, content_height = 0;
  gtk_widget_get_preferred_width(window, &window_width, nullptr);
  gtk_widget_get_preferred_height(window, &window_height, nullptr);
  gtk_widget_get_preferred_width(GTK_WIDGET(view), &content_width, nullptr);
  gtk_widget_get_preferred_height(GTK_WIDGET(view), &content_height, nullptr);
  Size size = fitted_size({options.width, options.height}, {area.width, area.height},
                          {window_width - content_width, window_height - content_height},
                          {options.min_width, options.min_height});
  gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
}

void WebWindow::Impl::navigate(const std::string& url) {
  require_window();
  if (!view) {
    pending_url = url;
    return;
  }
  showing_error_page = false;
  // A newer page than the one put away; while hidden, it may be put away in its turn.
  bool was_released = released_uri.has_value();
  released_uri.reset();
  released_scroll.reset();
  scroll_to_restore.reset();
  webkit_web_view_load_uri(view, url.c_str());
  if (was_released && !gtk_widget_get_visible(window)) start_leave_timer(*this);
}

void WebWindow::Impl::reload() {
  if (!view) return;
  // The error page is HTML content of its own; reloading it would only show it again.
  if (showing_error_page && !error_page_target.empty()) {
    navigate(error_page_target);
    return;
  }
  webkit_web_view_reload(view);
}

void WebWindow::Impl::show_error_page() {
  if (!view) return;
  if (!showing_error_page) {
    const char* uri = webkit_web_view_get_uri(view);
    error_page_target = uri ? uri : "";
  }
  showing_error_page = true;
  webkit_web_view_load_html(view, error_page(error_page_target).c_str(), "about:blank");
}

void WebWindow::Impl::run_loaded_handlers() {
  std::vector<std::pair<int, std::function<void()>>> handlers;
  {
    std::lock_guard lock(handlers_mutex);
    handlers = loaded_handlers;
  }
  for (auto& [id, handler] : handlers) {
    {
      // An earlier handler of this round may have removed this one.
      std::lock_guard lock(handlers_mutex);
      bool registered = false;
      for (auto& entry : loaded_handlers) registered = registered || entry.first == id;
      if (!registered) continue;
    }
    try {
      handler();
    } catch (...) {
      _log.error("Sayfa yüklendiğinde çağrılan işlev hata verdi.", std::current_exception());
    }
  }
}

void WebWindow::Impl::notify_download(api::Notification notification) {
  std::function<void(const api::Notification&)> notify;
  {
    std::lock_guard lock(handlers_mutex);
    notify = download_notifier;
  }
  std::thread([notify, notification = std::move(notification)] {
    try {
      if (notify)
        notify(notification);
      else
        notifier::notify(notification);
    } catch (...) {
      _log.error("İndirme bildirimi gösterilemedi.", std::current_exception());
    }
  }).detach();
}

WebWindow::WebWindow(WindowOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

WebWindow::~WebWindow() {
  if (impl_->on_main_thread()) {
    if (impl_->window) gtk_widget_destroy(impl_->window);
    return;
  }
  // GTK objects go on the main thread; the queued task keeps the state alive until then.
  if (!impl_->destroyed) {
    auto outcome = std::make_shared<Outcome>();
    outcome->abandoned = true;
    impl_->post(
        [](Impl& self) {
          if (self.window) gtk_widget_destroy(self.window);
        },
        outcome);
  }
}

void WebWindow::set_closing_handler(std::function<bool()> handler) {
  std::lock_guard lock(impl_->handlers_mutex);
  impl_->closing_handler = std::move(handler);
}

void WebWindow::set_minimize_on_close(bool minimize) { impl_->minimize_on_close = minimize; }

int WebWindow::add_loaded_handler(std::function<void()> handler) {
  std::lock_guard lock(impl_->handlers_mutex);
  int id = impl_->next_handler_id++;
  impl_->loaded_handlers.emplace_back(id, std::move(handler));
  return id;
}

void WebWindow::remove_loaded_handler(int id) {
  std::lock_guard lock(impl_->handlers_mutex);
  std::erase_if(impl_->loaded_handlers, [id](const auto& entry) { return entry.first == id; });
}

void WebWindow::set_download_notifier(std::function<void(const api::Notification&)> notify) {
  std::lock_guard lock(impl_->handlers_mutex);
  impl_->download_notifier = std::move(notify);
}

void WebWindow::show(const std::optional<std::string>& activation_token) {
  impl_->call([activation_token](Impl& self) {
    self.require_window();
    self.present(activation_token);
  });
}

void WebWindow::restore() {
  impl_->call([](Impl& self) {
    self.require_window();
    gtk_window_deiconify(GTK_WINDOW(self.window));
  });
}

void WebWindow::hide() {
  impl_->call([](Impl& self) {
    self.require_window();
    gtk_widget_hide(self.window);
  });
}

void WebWindow::load_url(const std::string& url) {
  impl_->call([url](Impl& self) { self.navigate(url); });
}

void WebWindow::destroy() {
  impl_->call([](Impl& self) {
    self.require_window();
    gtk_widget_destroy(self.window);
  });
}

void WebWindow::run(std::function<void()> on_start, const std::string& icon_path,
                    bool private_mode, const std::string& storage_dir) {
  auto& self = *impl_;
  if (!self.on_main_thread())
    throw WindowError("Pencere döngüsü yalnızca ana iş parçacığında çalıştırılabilir.");
  if (self.destroyed || !self.window) return;
  if (self.in_main_loop) throw WindowError("Pencere döngüsü zaten çalışıyor.");
  if (!self.view) self.build_view(private_mode, storage_dir);

  GError* raw = nullptr;
  if (!gtk_window_set_icon_from_file(GTK_WINDOW(self.window), icon_path.c_str(), &raw)) {
    GErrorPtr error(raw);
    _log.warning("Pencere simgesi yüklenemedi (" + icon_path +
                 "): " + (error ? error->message : "bilinmeyen hata"));
  }
  self.fit_to_work_area();
  gtk_widget_show_all(self.window);
  gtk_window_present(GTK_WINDOW(self.window));

  g_idle_add_full(G_PRIORITY_DEFAULT, run_start, new std::function<void()>(std::move(on_start)),
                  free_start);
  self.loop_started = true;
  self.in_main_loop = true;
  gtk_main();
  self.in_main_loop = false;
  self.release_context();
}

}  // namespace trelvo::webview
