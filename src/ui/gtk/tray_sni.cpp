// The tray icon as a StatusNotifierItem of our own on the session bus, with its menu served
// by libdbusmenu-glib. Everything here runs on the main thread.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkwayland.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/tray_backend.hpp"
#include "platform/linux/glib_ptr.hpp"
#include "ui/gtk/tray_hosts.hpp"

namespace trelvo::tray {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.tray"};

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr int PIXMAP_SIZES[] = {16, 22, 24, 32, 48, 64};
constexpr guint MENU_PROBE_INTERVAL_MS = 20;
constexpr int MENU_PROBE_ATTEMPTS = 100;
// A watcher that keeps dropping the item is not asked again without end.
constexpr int MAX_REGISTRATIONS_AFTER_DROP = 5;

constexpr const char* ITEM_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

std::atomic<int> _item_counter{0};

std::runtime_error failure(const char* what, GError* error) {
  std::string message = std::string(what) + (error ? std::string(": ") + error->message : "");
  if (error) g_error_free(error);
  return std::runtime_error(message);
}

// a(iiay): ARGB32 in network byte order, straight alpha, at the sizes hosts ask for.
glib::GVariantPtr make_pixmaps(const RgbaImage& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  glib::GObjectPtr<GdkPixbuf> source(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                   image.height, image.width * 4));
  g_bytes_unref(bytes);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  int longest = std::max(image.width, image.height);
  for (int size : PIXMAP_SIZES) {
    int w = std::max(1, size * image.width / longest);
    int h = std::max(1, size * image.height / longest);
    glib::GObjectPtr<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(source.get(), w, h, GDK_INTERP_BILINEAR));
    if (!scaled) continue;
    int stride = gdk_pixbuf_get_rowstride(scaled.get());
    const guint8* pixels = gdk_pixbuf_read_pixels(scaled.get());
    std::vector<guint8> argb(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const guint8* p = pixels + static_cast<std::size_t>(y) * stride + x * 4;
        guint8* q = &argb[(static_cast<std::size_t>(y) * w + x) * 4];
        q[0] = p[3];
        q[1] = p[0];
        q[2] = p[1];
        q[3] = p[2];
      }
    }
    g_variant_builder_add(&builder, "(ii@ay)", w, h,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  return glib::GVariantPtr(g_variant_ref_sink(g_variant_builder_end(&builder)));
}

class SniBackend final : public Backend {
 public:
  explicit SniBackend(IconSpec description) : spec_(std::move(description)) {
    GError* error = nullptr;
    connection_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!connection_) throw failure("Oturum veri yoluna bağlanılamadı", error);
    int number = ++_item_counter;
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                std::to_string(number);
    // A path of its own: an earlier session's item may still be alive with its menu exported.
    menu_path_ = "/MenuBar/" + std::to_string(number);
    pixmaps_ = make_pixmaps(*spec_.image);

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(ITEM_XML, &error);
    if (!node) throw failure("StatusNotifierItem arayüzü okunamadı", error);
    static const GDBusInterfaceVTable vtable{&SniBackend::on_method, &SniBackend::on_get_property,
                                             nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_.get(), ITEM_PATH,
                                                      node->interfaces[0], &vtable, this, nullptr,
                                                      &error);
    g_dbus_node_info_unref(node);
    if (registration_ == 0) throw failure("StatusNotifierItem dışa aktarılamadı", error);
    build_menu();
  }

  ~SniBackend() override {
    hide();
    for (DbusmenuMenuitem* item : items_) g_signal_handlers_disconnect_by_data(item, this);
    if (root_) g_signal_handlers_disconnect_by_data(root_.get(), this);
    server_.reset();
    root_.reset();
  }

  SniBackend(const SniBackend&) = delete;
  SniBackend& operator=(const SniBackend&) = delete;

  std::string_view component_name() const override { return SNI_COMPONENT; }
  std::string bus_name() const override { return bus_name_; }

  void show() override {
    if (hidden_ || shown_) return;
    shown_ = true;
    cancellable_.reset(g_cancellable_new());
    probe_menu();
  }

  void set_image(const RgbaImage& image) override {
    if (hidden_) return;
    pixmaps_ = make_pixmaps(image);
    emit("NewIcon", nullptr);
  }

  void set_title(const std::string& title) override {
    if (hidden_) return;
    spec_.title = title;
    emit("NewTitle", nullptr);
    emit("NewToolTip", nullptr);
  }

  void hide() override {
    if (hidden_) return;
    hidden_ = true;
    if (cancellable_) g_cancellable_cancel(cancellable_.get());
    if (probe_timer_) g_source_remove(probe_timer_);
    probe_timer_ = 0;
    // Releasing the name is what tells the watcher and its hosts that the item is gone.
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (drop_subscription_) g_dbus_connection_signal_unsubscribe(connection_.get(), drop_subscription_);
    drop_subscription_ = 0;
    if (owner_id_) g_bus_unown_name(owner_id_);
    if (registration_) g_dbus_connection_unregister_object(connection_.get(), registration_);
    watch_id_ = owner_id_ = registration_ = 0;
    if (root_) g_signal_handlers_disconnect_by_data(root_.get(), this);
    for (DbusmenuMenuitem* item : items_) g_signal_handlers_disconnect_by_data(item, this);
    server_.reset();
  }

 private:
  void claim_name() {
    if (hidden_) return;
    owner_id_ = g_bus_own_name_on_connection(connection_.get(), bus_name_.c_str(),
                                             G_BUS_NAME_OWNER_FLAGS_NONE, &SniBackend::on_name_acquired,
                                             &SniBackend::on_name_lost, this, nullptr);
    watch_id_ = g_bus_watch_name_on_connection(connection_.get(), WATCHER_NAME,
                                               G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &SniBackend::on_watcher_appeared,
                                               &SniBackend::on_watcher_vanished, this, nullptr);
    // GNOME's AppIndicator extension drops a live item when its own watch of the item's name
    // reports after the item's properties have come (one start in five, measured): it says so.
    drop_subscription_ = g_dbus_connection_signal_subscribe(
        connection_.get(), WATCHER_NAME, WATCHER_NAME, "StatusNotifierItemUnregistered", WATCHER_PATH,
        bus_name_.c_str(), G_DBUS_SIGNAL_FLAGS_NONE, &SniBackend::on_item_dropped, this, nullptr);
  }

  // dbusmenu exports the menu only once a bus lookup of its own has finished; an item announced
  // before that would send the host to a menu that is not there yet. So the name waits for it.
  void probe_menu() {
    g_dbus_connection_call(connection_.get(), g_dbus_connection_get_unique_name(connection_.get()),
                           menu_path_.c_str(), "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                           G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, cancellable_.get(),
                           &SniBackend::on_menu_probed, this);
  }

  static void on_menu_probed(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    if (cancelled) return;  // the backend may be gone
    bool exported = false;
    if (reply) {
      const gchar* xml = nullptr;
      g_variant_get(reply, "(&s)", &xml);
      exported = std::strstr(xml, "com.canonical.dbusmenu") != nullptr;
      g_variant_unref(reply);
    }
    auto* self = static_cast<SniBackend*>(data);
    if (exported || ++self->menu_probes_ >= MENU_PROBE_ATTEMPTS) {
      self->claim_name();
      return;
    }
    self->probe_timer_ = g_timeout_add(MENU_PROBE_INTERVAL_MS, [](gpointer data) noexcept -> gboolean {
      auto* self = static_cast<SniBackend*>(data);
      self->probe_timer_ = 0;
      self->probe_menu();
      return G_SOURCE_REMOVE;
    }, self);
  }

  void build_menu() {
    root_.reset(dbusmenu_menuitem_new());
    dbusmenu_menuitem_property_set(root_.get(), DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                   DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    for (const MenuItem& entry : spec_.menu) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      if (entry.separator) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
        if (entry.checked) {
          dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                         DBUSMENU_MENUITEM_TOGGLE_CHECK);
        }
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(&SniBackend::on_item_activated), this);
      }
      dbusmenu_menuitem_child_append(root_.get(), item);
      items_.push_back(item);
      g_object_unref(item);  // the root holds it now
    }
    refresh_checks();
    // Hosts announce an opening menu with AboutToShow, some only with an "opened" event.
    g_signal_connect(root_.get(), DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                     G_CALLBACK(&SniBackend::on_about_to_show), this);
    g_signal_connect(root_.get(), DBUSMENU_MENUITEM_SIGNAL_EVENT, G_CALLBACK(&SniBackend::on_event),
                     this);
    server_.reset(dbusmenu_server_new(menu_path_.c_str()));
    dbusmenu_server_set_root(server_.get(), root_.get());
  }

  void refresh_checks() {
    for (std::size_t i = 0; i < spec_.menu.size(); ++i) {
      if (!spec_.menu[i].checked) continue;
      bool ticked = spec_.menu[i].checked();
      dbusmenu_menuitem_property_set_int(items_[i], DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                         ticked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    }
  }

  void run(const MenuItem& entry) {
    if (hidden_) return;
    run_item(entry);
  }

  void activate_default() {
    for (const MenuItem& entry : spec_.menu)
      if (entry.is_default) run(entry);
  }

  void register_with_watcher() {
    if (hidden_ || !name_owned_ || !watcher_present_) return;
    g_dbus_connection_call(
        connection_.get(), WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) noexcept {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) {
            g_variant_unref(reply);
            return;
          }
          try {
            throw failure("RegisterStatusNotifierItem", error);
          } catch (...) {
            _log.warning("Tepsi ikonu StatusNotifierWatcher'a kaydedilemedi.", std::current_exception());
          }
        },
        nullptr);
  }

  void emit(const char* signal, GVariant* parameters) {
    if (hidden_) return;
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(connection_.get(), nullptr, ITEM_PATH, ITEM_INTERFACE, signal,
                                       parameters, &error))
      g_error_free(error);  // a host that misses one change reads the property anew next time
  }

  GVariant* property(const char* name) {
    std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(spec_.name.c_str());
    if (p == "Title") return g_variant_new_string(spec_.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // No themed name: a host prefers it over the pixmap and would never show the badge.
    if (p == "IconName" || p == "IconThemePath" || p == "OverlayIconName" ||
        p == "AttentionIconName" || p == "AttentionMovieName")
      return g_variant_new_string("");
    if (p == "IconPixmap") return g_variant_ref(pixmaps_.get());
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap")
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           spec_.title.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(menu_path_.c_str());
    return nullptr;
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self) noexcept {
    if (std::string_view(method) == "ProvideXdgActivationToken") use_activation_token(parameters);
    // Answer first: the default item may end the session before it returns.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (std::string_view(method) == "Activate") static_cast<SniBackend*>(self)->activate_default();
    // ContextMenu, SecondaryActivate and Scroll have nothing to do: hosts show the Menu themselves.
  }

  // A Wayland host sends the token before Activate: GTK spends it on the next window it
  // presents, so that the window shown by the default item takes the focus.
  static void use_activation_token(GVariant* parameters) {
    const gchar* token = nullptr;
    g_variant_get(parameters, "(&s)", &token);
    GdkDisplay* display = gdk_display_get_default();
    if (token && *token && display && GDK_IS_WAYLAND_DISPLAY(display))
      gdk_wayland_display_set_startup_notification_id(display, token);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer self) noexcept {
    GVariant* value = static_cast<SniBackend*>(self)->property(name);
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
    return value;
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) noexcept {
    auto* self = static_cast<SniBackend*>(data);
    self->name_owned_ = true;
    self->register_with_watcher();
  }

  static void on_name_lost(GDBusConnection*, const gchar* name, gpointer data) noexcept {
    auto* self = static_cast<SniBackend*>(data);
    if (!self->hidden_)
      _log.warning(std::string("Tepsi ikonunun veri yolu adı alınamadı: ") + name);
    self->name_owned_ = false;
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) noexcept {
    auto* self = static_cast<SniBackend*>(data);
    // Also when a restarted watcher comes back: it knows nothing of us.
    self->watcher_present_ = true;
    self->registrations_after_drop_ = 0;
    self->register_with_watcher();
  }

  static void on_item_dropped(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant*, gpointer data) noexcept {
    auto* self = static_cast<SniBackend*>(data);
    if (self->hidden_ || !self->name_owned_ || !self->watcher_present_ ||
        self->registrations_after_drop_ >= MAX_REGISTRATIONS_AFTER_DROP)
      return;
    ++self->registrations_after_drop_;
    _log.info("Tepsi ikonu tepsiden düşürüldü; yeniden kaydediliyor.");
    self->register_with_watcher();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) noexcept {
    static_cast<SniBackend*>(data)->watcher_present_ = false;
  }

  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) noexcept {
    auto* self = static_cast<SniBackend*>(data);
    for (std::size_t i = 0; i < self->items_.size(); ++i)
      if (self->items_[i] == item) return self->run(self->spec_.menu[i]);
  }

  static gboolean on_about_to_show(DbusmenuMenuitem*, gpointer data) noexcept {
    static_cast<SniBackend*>(data)->refresh_checks();
    return FALSE;
  }

  static gboolean on_event(DbusmenuMenuitem*, gchar* name, GVariant*, guint, gpointer data) noexcept {
    if (std::string_view(name) == DBUSMENU_MENUITEM_EVENT_OPENED)
      static_cast<SniBackend*>(data)->refresh_checks();
    return FALSE;  // let the default handler run too
  }

  IconSpec spec_;
  glib::GObjectPtr<GDBusConnection> connection_;
  std::string bus_name_;
  std::string menu_path_;
  glib::GVariantPtr pixmaps_;
  guint registration_ = 0;
  guint owner_id_ = 0;
  guint watch_id_ = 0;
  guint drop_subscription_ = 0;
  int registrations_after_drop_ = 0;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  bool hidden_ = false;
  bool shown_ = false;
  glib::GObjectPtr<GCancellable> cancellable_;
  guint probe_timer_ = 0;
  int menu_probes_ = 0;
  glib::GObjectPtr<DbusmenuMenuitem> root_;
  std::vector<DbusmenuMenuitem*> items_;  // owned by root_, in menu order
  glib::GObjectPtr<DbusmenuServer> server_;
};

}  // namespace

std::unique_ptr<Backend> create_sni_backend(IconSpec description) {
  return std::make_unique<SniBackend>(std::move(description));
}

namespace {

class SniWatcherWatch final : public HostWatch {
 public:
  SniWatcherWatch(glib::GObjectPtr<GDBusConnection> connection, HostChanged changed)
      : connection_(std::move(connection)), changed_(std::move(changed)) {
    // Known at once, so that the first choice needs no turn of the main loop.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", WATCHER_NAME), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      present_ = owned;
      g_variant_unref(reply);
    }
    watch_id_ = g_bus_watch_name_on_connection(
        connection_.get(), WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, &SniWatcherWatch::on_appeared,
        &SniWatcherWatch::on_vanished, this, nullptr);
  }
  ~SniWatcherWatch() override { g_bus_unwatch_name(watch_id_); }
  SniWatcherWatch(const SniWatcherWatch&) = delete;
  SniWatcherWatch& operator=(const SniWatcherWatch&) = delete;

  bool present() const override { return present_; }

 private:
  void set(bool present) {
    present_ = present;
    try {
      changed_(present);
    } catch (...) {
      _log.error("Tepsi ikonu yeni tepsiye taşınamadı.", std::current_exception());
    }
  }
  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) noexcept {
    static_cast<SniWatcherWatch*>(data)->set(true);
  }
  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) noexcept {
    static_cast<SniWatcherWatch*>(data)->set(false);
  }

  glib::GObjectPtr<GDBusConnection> connection_;
  HostChanged changed_;
  guint watch_id_ = 0;
  bool present_ = false;
};

}  // namespace

std::unique_ptr<HostWatch> watch_sni_watcher(HostChanged changed) {
  GError* error = nullptr;
  glib::GObjectPtr<GDBusConnection> connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!connection) {
    try {
      throw failure("Oturum veri yoluna bağlanılamadı", error);
    } catch (...) {
      _log.warning("Oturum veri yolu yok; StatusNotifierItem tepsisi kullanılamayacak.",
                   std::current_exception());
    }
    return nullptr;
  }
  return std::make_unique<SniWatcherWatch>(std::move(connection), std::move(changed));
}

}  // namespace trelvo::tray
