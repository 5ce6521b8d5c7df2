// The web-view window on Linux: a GTK 3 window around a WebKitGTK (4.1 API) web view. What the
// window does is core/webview.cpp's; here are the toolkit's calls and the signals that report
// to it.

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <thread>
#include <utility>

#include "core/api_client.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/toolkit.hpp"
#include "core/webview.hpp"
#include "platform/linux/glib_ptr.hpp"
#include "ui/gtk/dispatch.hpp"
#include "ui/gtk/gtk_compat.hpp"

namespace trelvo::webview {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.webview"};

constexpr const char* PROGRAM_NAME = "trelvo-desktop";

using glib::GCharPtr;
using glib::GErrorPtr;
using glib::GObjectPtr;

std::string permission_kind(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return "bildirim";
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return "konum";
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return "kamera/mikrofon";
  return G_OBJECT_TYPE_NAME(request);
}

void on_launched(GObject*, GAsyncResult* result, gpointer data) noexcept {
  GCharPtr uri(static_cast<char*>(data));
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &raw)) return;
  GErrorPtr error(raw);
  _log.warning(std::string("Bağlantı varsayılan programla açılamadı (") + uri.get() +
               "): " + (error ? error->message : "bilinmeyen hata"));
}

std::filesystem::path download_directory() {
  const char* directory = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (directory && *directory) return directory;
  return platform::home_dir();
}

struct StrvDeleter {
  void operator()(gchar** list) const { g_strfreev(list); }
};
using UriPtr = std::unique_ptr<GUri, glib::Release<g_uri_unref>>;
using Credential = std::unique_ptr<WebKitCredential, glib::Release<webkit_credential_free>>;
using ProxySettings =
    std::unique_ptr<WebKitNetworkProxySettings, glib::Release<webkit_network_proxy_settings_free>>;

// The first proxy that GLib's resolver gives for `uri` (the API client's too) when its address
// holds a user name and a password.
UriPtr proxy_with_password(const char* uri) {
  std::unique_ptr<gchar*, StrvDeleter> proxies(
      g_proxy_resolver_lookup(g_proxy_resolver_get_default(), uri, nullptr, nullptr));
  for (gchar** proxy = proxies.get(); proxy && *proxy; ++proxy) {
    UriPtr parsed(g_uri_parse(*proxy, G_URI_FLAGS_HAS_PASSWORD, nullptr));
    if (parsed && g_uri_get_user(parsed.get()) && g_uri_get_password(parsed.get())) return parsed;
  }
  return {};
}

// The loading page's background, #0b0d17.
constexpr GdkRGBA BACKGROUND{0x0b / 255.0, 0x0d / 255.0, 0x17 / 255.0, 1.0};
constexpr const char* WINDOW_BACKGROUND_CSS = "window { background-color: #0b0d17; }";

class GtkWindowEngine final : public WindowEngine {
 public:
  explicit GtkWindowEngine(WindowOptions window_options);
  ~GtkWindowEngine() override;

 private:
  void post_impl(std::function<void()> task) override {
    ui::gtk::post_to_ui(std::move(task), _log, "Pencere işlemi yapılamadı.");
  }
  void run_loop_impl() override {
    gtk_main();
    release_context();
  }
  void quit_loop_impl() override { gtk_main_quit(); }
  void build_view_impl(bool private_mode, const std::string& storage_dir) override;
  bool has_view_impl() const override { return built; }
  std::optional<std::string> set_icon_impl(const std::string& path) override;
  void first_present_impl() override;
  void present_impl(const std::optional<std::string>& activation_token) override;
  void deiconify_impl() override { gtk_window_deiconify(GTK_WINDOW(window)); }
  void minimise_impl() override { gtk_window_iconify(GTK_WINDOW(window)); }
  // Iconified before it is mapped, the window never flashes up on the screen.
  void show_minimised_impl() override {
    gtk_window_iconify(GTK_WINDOW(window));
    gtk_widget_show(window);
  }
  void hide_impl() override { gtk_widget_hide(window); }
  void destroy_impl() override { gtk_widget_destroy(window); }
  bool visible_impl() const override { return window && gtk_widget_get_visible(window); }
  void load_uri_impl(const std::string& uri) override {
    WebKitWebView* live = live_view();
    follow_proxy_of(uri);
    webkit_web_view_load_uri(live, uri.c_str());
  }
  void load_html_impl(const std::string& html) override {
    webkit_web_view_load_html(live_view(), html.c_str(), "about:blank");
  }
  void reload_impl() override { webkit_web_view_reload(live_view()); }
  std::optional<std::string> uri_impl() const override {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!uri) return std::nullopt;
    return uri;
  }
  // While the page is put away there is no view: nothing loads, nothing to zoom or go to.
  bool loading_impl() const override { return view && webkit_web_view_is_loading(view); }
  double zoom_impl() const override { return view ? webkit_web_view_get_zoom_level(view) : 1.0; }
  void set_zoom_impl(double level) override {
    if (view) webkit_web_view_set_zoom_level(view, level);
  }
  void go_back_impl() override {
    if (view && webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
  }
  void go_forward_impl() override {
    if (view && webkit_web_view_can_go_forward(view)) webkit_web_view_go_forward(view);
  }
  void open_externally_impl(const std::string& uri) override {
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, on_launched,
                                            g_strdup(uri.c_str()));
  }
  void evaluate_impl(const std::string& script,
                     std::function<void(std::optional<std::string>)> done) override;
  void remove_cookies_impl(const std::string& host,
                           std::function<void(std::optional<std::string>)> done) override;
  void ask_to_leave_impl() override {
    if (view) webkit_web_view_try_close(view);
  }
  void release_content_impl() override;
  void start_timer_impl(std::chrono::milliseconds period) override {
    stop_timer_impl();
    leave_timer = g_timeout_add(static_cast<guint>(period.count()), on_leave_timer, this);
  }
  void stop_timer_impl() override {
    if (leave_timer) g_source_remove(leave_timer);
    leave_timer = 0;
  }

  void release_context();
  void make_view();
  WebKitWebView* live_view();
  void drop_view();
  void fit_to_work_area(Size frame = {});
  void install_edit_guard();
  void ask_user_to_leave(WebKitScriptDialog* dialog);
  void follow_proxy_of(const std::string& uri);

  static gboolean on_leave_timer(gpointer data) noexcept;
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) noexcept;
  static gboolean on_map_event(GtkWidget* widget, GdkEvent*, gpointer data) noexcept;
  static void on_window_hide(GtkWidget*, gpointer data) noexcept;
  static void on_window_show(GtkWidget*, gpointer data) noexcept;
  static void on_destroy(GtkWidget*, gpointer data) noexcept;
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) noexcept;
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept;
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                 gpointer data) noexcept;
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action,
                              gpointer data) noexcept;
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) noexcept;
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer data) noexcept;
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) noexcept;
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog,
                                   gpointer data) noexcept;
  static void on_close(WebKitWebView*, gpointer data) noexcept;
  static void on_edited(WebKitUserContentManager*, gpointer, gpointer data) noexcept;
  static gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                  gpointer data) noexcept;
  static void on_download_started(WebKitWebContext*, WebKitDownload* download,
                                  gpointer data) noexcept;
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested,
                                        gpointer data) noexcept;
  static void on_download_finished(WebKitDownload*, gpointer data) noexcept;

  GtkWidget* window = nullptr;  // owned by GTK as a toplevel
  // Made with the window's first run, dropped with its context while the page is put away (the
  // network process then goes too) and made again, on the same storage, when it comes back.
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitWebContext> context;
  bool built = false;
  bool private_mode = false;
  std::string storage_dir;
  std::optional<Size> least;  // the content's minimum, once fitted to the screen
  int downloads_running = 0;
  std::optional<WebKitCacheModel> shown_cache_model;  // while the window is hidden
  guint leave_timer = 0;
  std::string posted_uri;  // the last main-frame form submission's, until its page commits
  UriPtr proxy_with_its_password;  // set while the window's proxy is ours, not the system's
};

GtkWindowEngine* engine_of(gpointer data) { return static_cast<GtkWindowEngine*>(data); }

GtkWindowEngine::GtkWindowEngine(WindowOptions window_options)
    : WindowEngine(std::move(window_options)) {
  // The WM class and the desktop's name for the program; the entry may have set it already.
  if (!g_get_prgname()) g_set_prgname(PROGRAM_NAME);
  if (!gtk_init_check(nullptr, nullptr))
    throw WindowError("Grafik arayüz başlatılamadı: ekran bulunamadı.");
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options().title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options().width, options().height);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect(window, "hide", G_CALLBACK(on_window_hide), this);
  g_signal_connect(window, "show", G_CALLBACK(on_window_show), this);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map_event), this);
  // The loading page's colour from the first frame on, not the theme's light one before it.
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), WINDOW_BACKGROUND_CSS, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkWindowEngine::~GtkWindowEngine() {
  if (leave_timer) g_source_remove(leave_timer);
  release_context();
}

void GtkWindowEngine::release_context() {
  if (!context) return;
  g_signal_handlers_disconnect_by_data(context.get(), this);
  context.reset();
}

void GtkWindowEngine::build_view_impl(bool private_data, const std::string& directory) {
  built = true;
  private_mode = private_data;
  storage_dir = directory;
  make_view();
}

WebKitWebView* GtkWindowEngine::live_view() {
  if (!view) {
    make_view();
    gtk_widget_show(GTK_WIDGET(view));
  }
  return view;
}

// The page's content, its web process and the network process go; the window stays. A
// download still running keeps the context, and only the web process ends.
void GtkWindowEngine::release_content_impl() {
  if (!view) return;
  if (downloads_running > 0) {
    bool ended = compat::terminate_web_process(view);
    if (ended) malloc_trim(0);
    content_released(ended);
    return;
  }
  drop_view();
  malloc_trim(0);
  content_released(true);
}

void GtkWindowEngine::drop_view() {
  // Disconnect first: the view's handlers would otherwise run while it is torn down.
  g_signal_handlers_disconnect_by_data(view, this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), this);
  gtk_widget_destroy(GTK_WIDGET(view));
  view = nullptr;
  release_context();
  shown_cache_model.reset();
}

void GtkWindowEngine::make_view() {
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
  // On the content: on the toplevel it would count the client-side shadow as window. Made
  // smaller where the screen is (fit_to_work_area).
  gtk_widget_set_size_request(GTK_WIDGET(view), least ? least->width : options().min_width,
                              least ? least->height : options().min_height);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "close", G_CALLBACK(on_close), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  install_edit_guard();
  g_signal_connect(view, "authenticate", G_CALLBACK(on_authenticate), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
}

// libsoup (3.2, under WebKitGTK 2.50) sends a page's requests to the proxy's own address when
// the proxy's address holds a password. Such a proxy is given to the window without it, and
// on_authenticate answers the proxy's challenge with it; any other proxy stays the system's.
void GtkWindowEngine::follow_proxy_of(const std::string& uri) {
  UriPtr proxy = proxy_with_password(uri.c_str());
  if (!proxy && !proxy_with_its_password) return;
  auto* manager = webkit_web_context_get_website_data_manager(context.get());
  if (!proxy) {
    webkit_website_data_manager_set_network_proxy_settings(
        manager, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
  } else {
    GCharPtr bare(g_uri_to_string_partial(proxy.get(), G_URI_HIDE_USERINFO));
    ProxySettings settings(webkit_network_proxy_settings_new(bare.get(), nullptr));
    webkit_website_data_manager_set_network_proxy_settings(
        manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings.get());
  }
  proxy_with_its_password = std::move(proxy);
}

std::optional<std::string> GtkWindowEngine::set_icon_impl(const std::string& path) {
  GError* raw = nullptr;
  if (gtk_window_set_icon_from_file(GTK_WINDOW(window), path.c_str(), &raw)) return std::nullopt;
  GErrorPtr error(raw);
  return error ? error->message : "bilinmeyen hata";
}

void GtkWindowEngine::first_present_impl() {
  fit_to_work_area();
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

void GtkWindowEngine::present_impl(const std::optional<std::string>& activation_token) {
  auto* gtk_window = GTK_WINDOW(window);
  if (activation_token) {
    // GTK takes the focus with it: Wayland's activation, or the X11 start's timestamp.
    gtk_window_set_startup_id(gtk_window, activation_token->c_str());
    gtk_window_present(gtk_window);
    return;
  }
  GdkWindow* surface = gtk_widget_get_window(window);
  // A Wayland compositor hands the focus over only for a token of the user's own action, and
  // none came with this request: a mapped window would stay minimised or covered (GNOME says
  // it "is ready"), while one mapped anew takes the focus, as one shown from the tray does.
  if (surface && GDK_IS_WAYLAND_WINDOW(surface) && gtk_widget_get_visible(window) &&
      !gtk_window_is_active(gtk_window)) {
    gtk_window_deiconify(gtk_window);  // else GTK minimises the new one again
    gtk_widget_hide(window);
  }
  // Without a token an X11 window manager that prevents focus stealing wants a real
  // timestamp: GTK's own is that of the last input event, and none came from this start.
  guint32 time = GDK_CURRENT_TIME;
  if (surface && GDK_IS_X11_WINDOW(surface)) time = gdk_x11_get_server_time(surface);
  gtk_window_present_with_time(gtk_window, time);
}

// The window and its decorations within the monitor's work area: client-side ones (title bar,
// shadow) are known at once, a window manager's frame once the window is mapped (`frame`).
void GtkWindowEngine::fit_to_work_area(Size frame) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkWindow* surface = gtk_widget_get_window(window);
  GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(display, surface) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor || !view) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  gtk_widget_realize(window);
  int window_width = 0, window_height = 0, content_width = 0, content_height = 0;
  gtk_widget_get_preferred_width(window, &window_width, nullptr);
  gtk_widget_get_preferred_height(window, &window_height, nullptr);
  gtk_widget_get_preferred_width(GTK_WIDGET(view), &content_width, nullptr);
  gtk_widget_get_preferred_height(GTK_WIDGET(view), &content_height, nullptr);
  Size decorations{window_width - content_width + frame.width,
                   window_height - content_height + frame.height};
  Size work_area{area.width, area.height};
  Size minimum{options().min_width, options().min_height};
  least = fitted_minimum(minimum, work_area, decorations);
  gtk_widget_set_size_request(GTK_WIDGET(view), least->width, least->height);
  Size size = fitted_size({options().width, options().height}, work_area, decorations, minimum);
  if (!gtk_widget_get_mapped(window)) {
    gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
    return;
  }
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  if (width <= size.width + window_width - content_width &&
      height <= size.height + window_height - content_height)
    return;
  gtk_window_resize(GTK_WINDOW(window), std::min(width, size.width + window_width - content_width),
                    std::min(height, size.height + window_height - content_height));
  GdkRectangle extents;
  gdk_window_get_frame_extents(surface, &extents);
  gtk_window_move(GTK_WINDOW(window), std::max(area.x, std::min(extents.x, area.x + area.width - size.width - decorations.width)),
                  std::max(area.y, std::min(extents.y, area.y + area.height - size.height - decorations.height)));
}

// Once mapped, a window manager's frame is known: the window is fitted again with it.
gboolean GtkWindowEngine::on_map_event(GtkWidget* widget, GdkEvent*, gpointer data) noexcept {
  auto* self = engine_of(data);
  GdkWindow* surface = gtk_widget_get_window(widget);
  if (!surface || !self->view) return FALSE;
  GdkRectangle extents;
  gdk_window_get_frame_extents(surface, &extents);
  Size frame{extents.width - gdk_window_get_width(surface),
             extents.height - gdk_window_get_height(surface)};
  if (frame.width > 0 || frame.height > 0) self->fit_to_work_area(frame);
  return FALSE;
}

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<std::function<void(std::optional<std::string>)>> done(
      static_cast<std::function<void(std::optional<std::string>)>*>(data));
  GError* raw = nullptr;
  GObjectPtr<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw));
  GErrorPtr error(raw);
  std::optional<std::string> text;
  if (value && jsc_value_is_string(value.get())) {
    GCharPtr string(jsc_value_to_string(value.get()));
    text = string ? string.get() : "";
  }
  try {
    (*done)(std::move(text));
  } catch (...) {
    _log.error("Sayfanın betiğinin sonucu işlenemedi.", std::current_exception());
  }
}

void GtkWindowEngine::evaluate_impl(const std::string& script,
                                    std::function<void(std::optional<std::string>)> done) {
  if (!view) {
    if (done) done(std::nullopt);
    return;
  }
  if (!done) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return;
  }
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr, on_evaluated,
      new std::function<void(std::optional<std::string>)>(std::move(done)));
}

// Repeats until stop_timer_impl() removes it, which may happen within this call.
gboolean GtkWindowEngine::on_leave_timer(gpointer data) noexcept {
  try {
    engine_of(data)->leave_timer_fired();
  } catch (...) {
    _log.error("Gizli pencerenin sayfası bellekten çıkarılamadı.", std::current_exception());
  }
  return G_SOURCE_CONTINUE;
}

gboolean GtkWindowEngine::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) noexcept {
  return engine_of(data)->closing() ? FALSE : TRUE;
}

// A window closed to the tray may stay hidden for hours while the page keeps its caches:
// decoded images, the memory cache, pages kept for going back. WebKit's smallest cache model
// drops them in every web process and keeps them small until the window is shown again.
// (Its memory-pressure settings would do more, but they are fixed when the context is made.)
void GtkWindowEngine::on_window_hide(GtkWidget*, gpointer data) noexcept {
  auto* self = engine_of(data);
  if (self->is_destroyed() || !self->context) return;
  self->shown_cache_model = webkit_web_context_get_cache_model(self->context.get());
  webkit_web_context_set_cache_model(self->context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_website_data_manager_clear(
      webkit_web_context_get_website_data_manager(self->context.get()),
      WEBKIT_WEBSITE_DATA_MEMORY_CACHE, 0, nullptr, nullptr, nullptr);
  // What the page's rendering freed in this process goes back to the system, not to the heap.
  malloc_trim(0);
  self->window_hidden();
}

void GtkWindowEngine::on_window_show(GtkWidget*, gpointer data) noexcept {
  auto* self = engine_of(data);
  if (self->context && self->shown_cache_model)
    webkit_web_context_set_cache_model(self->context.get(), *self->shown_cache_model);
  self->window_shown();
}

namespace {

// One removal of cookies, from the fetch of the records to their removal.
struct CookieRemoval {
  GObjectPtr<WebKitWebsiteDataManager> manager;
  std::string host;
  std::function<void(std::optional<std::string>)> done;
};

std::string error_text(GError* raw) {
  glib::GErrorPtr error(raw);
  return error ? error->message : "bilinmeyen WebKit hatası";
}

// WebKit keeps the cookies of a site under its registrable domain ("trelvo.example" for
// "app.trelvo.example"), or the host itself for an address.
bool cookies_of_host(WebKitWebsiteData* record, const std::string& host) {
  return domain_covers_host(webkit_website_data_get_name(record), host);
}

void on_cookies_removed(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<CookieRemoval> removal(static_cast<CookieRemoval*>(data));
  GError* error = nullptr;
  bool removed = webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(source),
                                                           result, &error);
  try {
    removal->done(removed ? std::nullopt : std::optional<std::string>(error_text(error)));
  } catch (...) {
  }
}

void on_cookies_fetched(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<CookieRemoval> removal(static_cast<CookieRemoval*>(data));
  auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(source);
  GError* error = nullptr;
  GList* records = webkit_website_data_manager_fetch_finish(manager, result, &error);
  try {
    if (error) return removal->done(error_text(error));
    GList* chosen = nullptr;
    for (GList* node = records; node; node = node->next)
      if (cookies_of_host(static_cast<WebKitWebsiteData*>(node->data), removal->host))
        chosen = g_list_prepend(chosen, node->data);
    if (!chosen) {
      g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
      return removal->done(std::nullopt);
    }
    webkit_website_data_manager_remove(manager, WEBKIT_WEBSITE_DATA_COOKIES, chosen, nullptr,
                                       &on_cookies_removed, removal.release());
    g_list_free(chosen);
    g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
  } catch (...) {
  }
}

}  // namespace

void GtkWindowEngine::remove_cookies_impl(const std::string& host,
                                          std::function<void(std::optional<std::string>)> done) {
  if (!context) return done("web görünümü yok");
  auto* manager = webkit_web_context_get_website_data_manager(context.get());
  auto* removal = new CookieRemoval{GObjectPtr<WebKitWebsiteDataManager>(
                                        WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(manager))),
                                    host, std::move(done)};
  webkit_website_data_manager_fetch(manager, WEBKIT_WEBSITE_DATA_COOKIES, nullptr,
                                    &on_cookies_fetched, removal);
}

void GtkWindowEngine::on_destroy(GtkWidget*, gpointer data) noexcept {
  auto* self = engine_of(data);
  // Disconnect first: the view's handlers would otherwise run while it is torn down.
  if (self->view) g_signal_handlers_disconnect_by_data(self->view, self);
  self->window = nullptr;
  self->view = nullptr;
  self->closed();
}

gboolean GtkWindowEngine::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) noexcept {
  auto* self = engine_of(data);
  if (!self->view) return FALSE;
  auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  bool control = modifiers & GDK_CONTROL_MASK;
  bool alt = modifiers & GDK_MOD1_MASK;
  auto key = event->keyval;
  std::optional<Shortcut> action;
  if ((key == GDK_KEY_F5 && !control && !alt) ||
      (control && !alt && (key == GDK_KEY_r || key == GDK_KEY_R))) {
    action = Shortcut::reload;
  } else if (control && !alt) {
    switch (key) {
      case GDK_KEY_plus:
      case GDK_KEY_equal:
      case GDK_KEY_KP_Add:
        action = Shortcut::zoom_in;
        break;
      case GDK_KEY_minus:
      case GDK_KEY_underscore:
      case GDK_KEY_KP_Subtract:
        action = Shortcut::zoom_out;
        break;
      case GDK_KEY_0:
      case GDK_KEY_KP_0:
        action = Shortcut::zoom_reset;
        break;
      default:
        break;
    }
  } else if (alt && !control) {
    if (key == GDK_KEY_Left || key == GDK_KEY_KP_Left) action = Shortcut::back;
    if (key == GDK_KEY_Right || key == GDK_KEY_KP_Right) action = Shortcut::forward;
  }
  return action && self->shortcut(*action) ? TRUE : FALSE;
}

void GtkWindowEngine::install_edit_guard() {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  std::string detailed = "script-message-received::" + std::string(EDIT_MESSAGE);
  g_signal_connect(manager, detailed.c_str(), G_CALLBACK(on_edited), this);
  webkit_user_content_manager_register_script_message_handler(manager, EDIT_MESSAGE.data());
  WebKitUserScript* script = webkit_user_script_new(
      edit_guard_script(options().service_origin).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void GtkWindowEngine::on_edited(WebKitUserContentManager*, gpointer, gpointer data) noexcept {
  engine_of(data)->page_edited();
}

void GtkWindowEngine::on_load_changed(WebKitWebView* view, WebKitLoadEvent event,
                                      gpointer data) noexcept {
  auto* self = engine_of(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    bool posted = !self->posted_uri.empty() && uri && self->posted_uri == uri;
    self->posted_uri.clear();
    self->load_committed(posted);
  }
  if (event == WEBKIT_LOAD_FINISHED) self->load_finished();
}

gboolean GtkWindowEngine::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                         gpointer data) noexcept {
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    engine_of(data)->load_cancelled();
  return FALSE;
}

// A proxy that asks for a password gets the one in its address, once; without one (or when
// the proxy refuses it) the window shows a Turkish page of ours, never the proxy's own.
gboolean GtkWindowEngine::on_authenticate(WebKitWebView* view,
                                          WebKitAuthenticationRequest* request,
                                          gpointer data) noexcept {
  if (!webkit_authentication_request_is_for_proxy(request)) return FALSE;
  auto* self = engine_of(data);
  const char* uri = webkit_web_view_get_uri(view);
  GUri* proxy = self->proxy_with_its_password.get();
  const char* host = webkit_authentication_request_get_host(request);
  if (proxy && !webkit_authentication_request_is_retry(request) &&
      (!host || g_ascii_strcasecmp(host, g_uri_get_host(proxy)) == 0)) {
    // A credential for this session's pages only; WebKit copies it.
    Credential credential(webkit_credential_new(g_uri_get_user(proxy), g_uri_get_password(proxy),
                                                WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION));
    webkit_authentication_request_authenticate(request, credential.get());
    return TRUE;
  }
  webkit_authentication_request_cancel(request);
  // The words of the sign-in dialog and the log for the same answer of the proxy.
  const std::string reason =
      "Ağ hatası: " + api::network_failure_text(api::NetworkFailure::proxy_auth);
  _log.warning("Web penceresinin vekil sunucusu (proxy) kullanıcı adı ve şifre istiyor; sayfa "
               "gösterilemedi.");
  self->load_html_impl(error_page(uri ? uri : "", reason));
  return TRUE;
}

std::string request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

GtkWidget* GtkWindowEngine::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                      gpointer data) noexcept {
  engine_of(data)->new_window_requested(request_uri(action));
  return nullptr;
}

gboolean GtkWindowEngine::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type,
                                           gpointer data) noexcept {
  auto* self = engine_of(data);
  try {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        self->open_externally(
            request_uri(webkit_navigation_policy_decision_get_navigation_action(navigation)));
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto uri = request_uri(action);
        if (self->keeps_navigation(uri, webkit_navigation_action_is_user_gesture(action))) {
          // The page this leads to is one that reloading would not bring back. Frames are
          // not told apart here; the page that commits at this address is taken for it.
          auto type = webkit_navigation_action_get_navigation_type(action);
          WebKitURIRequest* request = webkit_navigation_action_get_request(action);
          const char* method = request ? webkit_uri_request_get_http_method(request) : nullptr;
          if (type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
              type == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED ||
              (method && g_ascii_strcasecmp(method, "POST") == 0))
            self->posted_uri = uri;
          return FALSE;
        }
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

gboolean GtkWindowEngine::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                                gpointer data) noexcept {
  webkit_permission_request_deny(request);
  engine_of(data)->permission_refused(permission_kind(request));
  return TRUE;
}

void GtkWindowEngine::on_web_process_terminated(WebKitWebView*,
                                                WebKitWebProcessTerminationReason reason,
                                                gpointer data) noexcept {
  if (compat::is_requested_termination(reason)) return;
  engine_of(data)->process_ended({reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT});
}

gboolean GtkWindowEngine::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog,
                                           gpointer data) noexcept {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    return FALSE;
  auto* self = engine_of(data);
  try {
    if (self->leave_question_is_ours()) {
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      return TRUE;
    }
    self->ask_user_to_leave(dialog);
    return TRUE;
  } catch (...) {
    _log.error("Sayfadan ayrılma sorusu sorulamadı.", std::current_exception());
    return FALSE;
  }
}

// The page's question while the user leaves it, as a browser puts it; the page waits for the
// answer (WebKit holds the dialog while it is referenced).
struct LeaveQuestion {
  WebKitScriptDialog* dialog;
  bool answered = false;
};

void GtkWindowEngine::ask_user_to_leave(WebKitScriptDialog* dialog) {
  GtkWidget* question = gtk_message_dialog_new(
      GTK_WINDOW(window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", LEAVE_QUESTION.data());
  gtk_widget_set_name(question, "trelvo-leave-question");
  gtk_window_set_title(GTK_WINDOW(question), options().title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(question), STAY_ANSWER.data(), GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(question), LEAVE_ANSWER.data(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_REJECT);
  auto* state = new LeaveQuestion{webkit_script_dialog_ref(dialog)};
  g_signal_connect(question, "response",
                   G_CALLBACK(+[](GtkDialog* question, int response, gpointer data) noexcept {
                     auto* state = static_cast<LeaveQuestion*>(data);
                     state->answered = true;
                     webkit_script_dialog_confirm_set_confirmed(state->dialog,
                                                                response == GTK_RESPONSE_ACCEPT);
                     webkit_script_dialog_close(state->dialog);
                     gtk_widget_destroy(GTK_WIDGET(question));
                   }),
                   state);
  // Gone unanswered (with its window): the page stays, as with "Sayfada Kal".
  g_signal_connect(question, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) noexcept {
                     auto* state = static_cast<LeaveQuestion*>(data);
                     if (!state->answered) {
                       webkit_script_dialog_confirm_set_confirmed(state->dialog, FALSE);
                       webkit_script_dialog_close(state->dialog);
                     }
                     webkit_script_dialog_unref(state->dialog);
                     delete state;
                   }),
                   state);
  gtk_window_present(GTK_WINDOW(question));
}

void GtkWindowEngine::on_close(WebKitWebView*, gpointer data) noexcept {
  engine_of(data)->page_closed();
}

// Lives as long as its WebKitDownload (object data); the window may be gone before it ends.
struct Download {
  std::weak_ptr<WindowEngine> owner;
  std::filesystem::path path;
  bool failed = false;
  std::string error;
};

Download* download_of(gpointer data) { return static_cast<Download*>(data); }

gboolean GtkWindowEngine::on_decide_destination(WebKitDownload* download, gchar* suggested,
                                                gpointer data) noexcept {
  auto* state = download_of(data);
  try {
    state->path = reserve_download(state->owner, download_directory(),
                                                    suggested ? suggested : "");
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

void GtkWindowEngine::on_download_finished(WebKitDownload*, gpointer data) noexcept {
  auto* state = download_of(data);
  if (auto owner = std::static_pointer_cast<GtkWindowEngine>(state->owner.lock()))
    --owner->downloads_running;
  download_done(state->owner, state->path, state->failed, state->error);
}

void GtkWindowEngine::on_download_started(WebKitWebContext*, WebKitDownload* download,
                                          gpointer data) noexcept {
  auto* state = new Download;
  state->owner = engine_of(data)->weak_from_this();
  ++engine_of(data)->downloads_running;
  g_object_set_data_full(G_OBJECT(download), "trelvo-download", state,
                         [](gpointer p) noexcept { delete static_cast<Download*>(p); });
  webkit_download_set_allow_overwrite(download, FALSE);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
}

}  // namespace

std::shared_ptr<WindowEngine> make_window_engine(WindowOptions options) {
  return std::make_shared<GtkWindowEngine>(std::move(options));
}

}  // namespace trelvo::webview
