// The tray icon on a session bus of the test program's own, driven over D-Bus the way a tray
// host drives it. The item lives on this thread's main context, so every call pumps that
// context until its reply has come.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "core/log.hpp"
#include "core/tray.hpp"
#include "platform/linux/glib_ptr.hpp"

// Last, and its macros that clash with gtest's names undone.
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

namespace trelvo::tray {
namespace {

using namespace std::chrono_literals;

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_IFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_IFACE = "com.canonical.dbusmenu";
constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";
constexpr const char* IDLE_TITLE = "Trelvo - Bagli";
constexpr const char* CHECKING_TITLE = "Trelvo - Bagli (kontrol ediliyor...)";

using VariantPtr = glib::GVariantPtr;
using ConnectionPtr = glib::GObjectPtr<GDBusConnection>;

// A back-end like the plain X11 one that carries only Latin-1 text.
void check_latin1(const Menu& menu) {
  for (const MenuItem& item : menu) {
    for (const char* p = item.text.c_str(); *p; p = g_utf8_next_char(p)) {
      if (g_utf8_get_char(p) > 0xFF)
        throw std::runtime_error("Menü metni Latin-1 ile yazılamıyor: " + item.text);
    }
  }
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Wakes the blocking iteration now and then, so the deadline is noticed.
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// A client connection of its own, as a tray host would have.
ConnectionPtr private_connection() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  EXPECT_NE(address, nullptr) << (error ? error->message : "");
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  EXPECT_NE(c, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  return ConnectionPtr(c);
}

VariantPtr call(GDBusConnection* c, const std::string& dest, const char* path, const char* iface,
                const char* method, GVariant* params) {
  struct Pending {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } pending;
  g_dbus_connection_call(
      c, dest.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* error = nullptr;
        p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error) {
          p->error = error->message;
          g_error_free(error);
        }
        p->done = true;
      },
      &pending);
  pump_until([&] { return pending.done; }, 15s);
  EXPECT_TRUE(pending.error.empty()) << method << ": " << pending.error;
  return VariantPtr(pending.reply);
}

bool name_has_owner(GDBusConnection* c, const std::string& name) {
  auto reply = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", g_variant_new("(s)", name.c_str()));
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

// An X11 system tray reduced to its manager selection: it owns "_NET_SYSTEM_TRAY_S0" and
// leaves icons that ask to dock undocked.
class XEmbedTrayOwner {
 public:
  XEmbedTrayOwner() {
    display_ = XOpenDisplay(nullptr);
    Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", 0);
    XSetSelectionOwner(display_, selection, window_, CurrentTime);
    XFlush(display_);
  }
  ~XEmbedTrayOwner() { XCloseDisplay(display_); }
  XEmbedTrayOwner(const XEmbedTrayOwner&) = delete;
  XEmbedTrayOwner& operator=(const XEmbedTrayOwner&) = delete;

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

// Counts GTK's and GDK's critical messages while it lives.
class CriticalCounter {
 public:
  CriticalCounter() {
    for (const char* domain : {"Gtk", "Gdk", "GLib-GObject"})
      handlers_.emplace_back(domain, g_log_set_handler(domain, G_LOG_LEVEL_CRITICAL, &count, this));
  }
  ~CriticalCounter() {
    for (auto& [domain, id] : handlers_) g_log_remove_handler(domain, id);
  }
  std::vector<std::string> messages;

 private:
  static void count(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer data) {
    static_cast<CriticalCounter*>(data)->messages.push_back(std::string(domain) + ": " + message);
  }
  std::vector<std::pair<const char*, guint>> handlers_;
};

// Toplevels of the GtkStatusIcon's embedding window, which lives as long as the icon.
int tray_icon_windows() {
  int n = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (std::string_view(G_OBJECT_TYPE_NAME(l->data)) == "GtkTrayIcon") ++n;
  g_list_free(all);
  return n;
}

// The StatusNotifierWatcher of a tray host, reduced to what an item talks to.
class FakeWatcher {
 public:
  FakeWatcher() { start(); }
  ~FakeWatcher() { stop(); }

  void start() {
    connection_ = private_connection();
    static const char* xml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
    </interface></node>)xml";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeWatcher*>(data);
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            // Appindicator passes an object path, which only means something with the sender.
            std::string item = service[0] == '/' ? std::string(sender) + service : service;
            self->items.push_back(item);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer data) -> GVariant* {
          auto* self = static_cast<FakeWatcher*>(data);
          std::string_view p = name;
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          std::vector<const char*> list;
          for (auto& i : self->items) list.push_back(i.c_str());
          return g_variant_new_strv(list.data(), static_cast<gssize>(list.size()));
        },
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(connection_.get(), "/StatusNotifierWatcher",
                                                      node->interfaces[0], &vtable, this, nullptr,
                                                      nullptr);
    g_dbus_node_info_unref(node);
    owned_ = false;
    owner_ = g_bus_own_name_on_connection(
        connection_.get(), WATCHER, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeWatcher*>(data)->owned_ = true; },
        nullptr, this, nullptr);
    EXPECT_TRUE(pump_until([this] { return owned_; }));
  }

  void stop() {
    if (!connection_) return;
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(connection_.get(), registration_);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    connection_.reset();
  }

  // Forgets a live item and says so, as GNOME's AppIndicator extension does when it fails to
  // set the item up.
  void drop(const std::string& item) {
    std::erase(items, item);
    g_dbus_connection_emit_signal(connection_.get(), nullptr, "/StatusNotifierWatcher", WATCHER,
                                  "StatusNotifierItemUnregistered", g_variant_new("(s)", item.c_str()),
                                  nullptr);
  }

  std::vector<std::string> items;

 private:
  ConnectionPtr connection_;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
};

// CTest runs each test as its own process, in parallel: each needs a bus of its own, or two
// fake watchers would fight over the watcher's name.
class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    const char* display = std::getenv("DISPLAY");
    std::string kept = display ? display : "";
    g_test_dbus_up(bus_);
    // up() unsets DISPLAY against X11 autolaunch; the XEmbed icon needs it.
    if (display) setenv("DISPLAY", kept.c_str(), 1);
  }
  void TearDown() override {
    // stop, not down: down would insist that the shared connection is already finalised.
    g_test_dbus_stop(bus_);
    g_object_unref(bus_);
  }

 private:
  GTestDBus* bus_ = nullptr;
};
[[maybe_unused]] ::testing::Environment* const _bus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

struct LayoutItem {
  int id;
  std::string type;
  std::string label;
  bool enabled;
  std::string toggle_type;
  int toggle_state;
};

struct Calls {
  int show = 0, poll = 0, logout = 0, quit = 0;
  std::vector<std::string> order;
};

class TrayTest : public test::SandboxedTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the display of scripts/with-desktop.sh";
    SandboxedTest::SetUp();
    host_ = private_connection();
  }

  void TearDown() override {
    tray_.reset();
    pump_until([] { return false; }, 100ms);  // lets deferred clean-up run
    host_.reset();
    SandboxedTest::TearDown();
  }

  TrayApp& make_tray(TrayOptions options = {}, bool with_show = true) {
    std::function<void()> show;
    if (with_show) show = [this] { ++calls_.show; };
    tray_ = std::make_unique<TrayApp>(
        std::move(options), [this] { ++calls_.poll; },
        [this] {
          ++calls_.logout;
          calls_.order.push_back(tray_->running() ? "logout, icon up" : "logout, icon down");
        },
        [this] {
          ++calls_.quit;
          calls_.order.push_back(tray_->running() ? "quit, icon up" : "quit, icon down");
        },
        show);
    return *tray_;
  }

  // Shows the tray and waits until the watcher knows it.
  void show_registered(FakeWatcher& watcher) {
    tray_->run_detached();
    ASSERT_EQ(tray_->backend_name(), "StatusNotifierItem");
    ASSERT_TRUE(pump_until([&] {
      for (auto& i : watcher.items)
        if (i == tray_->bus_name()) return true;
      return false;
    })) << "the item never registered";
  }

  VariantPtr item_property(const char* name) { return item_property(*tray_, name); }

  VariantPtr item_property(TrayApp& tray, const char* name) {
    auto reply = call(host_.get(), tray.bus_name(), ITEM_PATH, "org.freedesktop.DBus.Properties",
                      "Get", g_variant_new("(ss)", ITEM_IFACE, name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return VariantPtr(value);
  }

  std::string item_title() {
    auto v = item_property("Title");
    return v ? g_variant_get_string(v.get(), nullptr) : "";
  }

  VariantPtr menu_call(const char* method, GVariant* params) {
    return menu_call(*tray_, method, params);
  }

  VariantPtr menu_call(TrayApp& tray, const char* method, GVariant* params) {
    auto path = item_property(tray, "Menu");
    if (!path) return nullptr;
    return call(host_.get(), tray.bus_name(), g_variant_get_string(path.get(), nullptr), MENU_IFACE,
                method, params);
  }

  std::vector<LayoutItem> layout() {
    auto reply = menu_call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    std::vector<LayoutItem> items;
    if (!reply) return items;
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply.get(), "(u@(ia{sv}av))", &revision, &root);
    VariantPtr children(g_variant_get_child_value(root, 2));
    g_variant_unref(root);
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
      VariantPtr boxed(g_variant_get_child_value(children.get(), i));
      VariantPtr child(g_variant_get_variant(boxed.get()));
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child.get(), 0, "i", &id);
      props = g_variant_get_child_value(child.get(), 1);
      GVariantDict dict;
      g_variant_dict_init(&dict, props);
      LayoutItem item{id, "standard", "", true, "", -1};
      const gchar* s = nullptr;
      if (g_variant_dict_lookup(&dict, "type", "&s", &s)) item.type = s;
      if (g_variant_dict_lookup(&dict, "label", "&s", &s)) item.label = s;
      if (g_variant_dict_lookup(&dict, "toggle-type", "&s", &s)) item.toggle_type = s;
      gboolean enabled = TRUE;
      if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) item.enabled = enabled;
      g_variant_dict_lookup(&dict, "toggle-state", "i", &item.toggle_state);
      g_variant_dict_clear(&dict);
      g_variant_unref(props);
      items.push_back(item);
    }
    return items;
  }

  void click(int id) {
    menu_call("Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  }

  int check_state() {
    menu_call("AboutToShow", g_variant_new("(i)", 0));
    for (const LayoutItem& item : layout())
      if (item.toggle_type == "checkmark") return item.toggle_state;
    ADD_FAILURE() << "no check item";
    return -1;
  }

  std::filesystem::path autostart_entry() const {
    return home() / ".config/autostart/trelvo-desktop.desktop";
  }

  ConnectionPtr host_;
  std::unique_ptr<TrayApp> tray_;
  Calls calls_;
};

TEST_F(TrayTest, RegistersWithTheWatcherAndExportsItsProperties) {
  FakeWatcher watcher;
  log::ScopedCapture capture;
  make_tray();
  EXPECT_FALSE(tray_->running());
  EXPECT_FALSE(name_has_owner(host_.get(), tray_->bus_name()));  // not shown before run_detached
  show_registered(watcher);
  EXPECT_EQ(capture.count(log::Level::info, "StatusNotifierItem"), 1u);

  auto is_menu = item_property("ItemIsMenu");
  ASSERT_TRUE(is_menu);
  EXPECT_FALSE(g_variant_get_boolean(is_menu.get()));
  EXPECT_EQ(item_title(), IDLE_TITLE);
  auto id = item_property("Id");
  EXPECT_STREQ(g_variant_get_string(id.get(), nullptr), "trelvo-desktop");
  auto menu = item_property("Menu");
  EXPECT_EQ(std::string(g_variant_get_string(menu.get(), nullptr)).rfind("/MenuBar/", 0), 0u);
  auto tooltip = item_property("ToolTip");
  const gchar* tip_title = nullptr;
  g_variant_get_child(tooltip.get(), 2, "&s", &tip_title);
  EXPECT_STREQ(tip_title, IDLE_TITLE);

  // The 64 × 64 pixmap is the generated icon itself, as ARGB in network byte order.
  auto pixmaps = item_property("IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_GT(g_variant_n_children(pixmaps.get()), 0u);
  bool found_64 = false;
  for (gsize i = 0; i < g_variant_n_children(pixmaps.get()); ++i) {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps.get(), i, "(ii@ay)", &w, &h, &bytes);
    gsize n = 0;
    auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
    EXPECT_EQ(n, static_cast<gsize>(w) * h * 4);
    if (w == 64 && h == 64) {
      found_64 = true;
      const guint8* p = data + (32 * 64 + 10) * 4;
      EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{255, 79, 70, 229}));
    }
    g_variant_unref(bytes);
  }
  EXPECT_TRUE(found_64);
}

TEST_F(TrayTest, CheckingSwapsImageAndTitleFromAnyThread) {
  FakeWatcher watcher;
  make_tray();
  // The session's first poll switches the badge on before the icon is shown.
  std::thread([this] { tray_->set_checking(true); }).join();
  pump_until([] { return false; }, 50ms);
  EXPECT_FALSE(tray_->showing_checking());
  show_registered(watcher);
  EXPECT_TRUE(tray_->showing_checking());
  EXPECT_EQ(item_title(), CHECKING_TITLE);
  tray_->set_checking(false);
  ASSERT_TRUE(pump_until([&] { return item_title() == IDLE_TITLE; }));
  auto idle_pixmap = item_property("IconPixmap");

  std::vector<std::string> signals;
  guint subscription = g_dbus_connection_signal_subscribe(
      host_.get(), nullptr, ITEM_IFACE, nullptr, ITEM_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*,
         gpointer data) { static_cast<std::vector<std::string>*>(data)->push_back(name); },
      &signals, nullptr);
  // Makes sure the match rule is in place before the change.
  name_has_owner(host_.get(), WATCHER);

  std::thread poll([this] {
    tray_->set_checking(true);
    tray_->set_checking(true);
  });
  poll.join();
  ASSERT_TRUE(pump_until([&] { return signals.size() >= 6; }));
  EXPECT_EQ(tray_->title(), CHECKING_TITLE);
  EXPECT_EQ(item_title(), CHECKING_TITLE);
  for (const char* name : {"NewIcon", "NewTitle", "NewToolTip"})
    EXPECT_NE(std::find(signals.begin(), signals.end(), name), signals.end()) << name;
  auto checking_pixmap = item_property("IconPixmap");
  EXPECT_FALSE(g_variant_equal(idle_pixmap.get(), checking_pixmap.get()));

  std::thread([this] { tray_->set_checking(false); }).join();
  ASSERT_TRUE(pump_until([&] { return !tray_->showing_checking(); }));
  EXPECT_EQ(item_title(), IDLE_TITLE);
  EXPECT_TRUE(g_variant_equal(idle_pixmap.get(), item_property("IconPixmap").get()));
  g_dbus_connection_signal_unsubscribe(host_.get(), subscription);

  // What the last poll found stays in the title, the badge's suffix after it while a poll runs.
  std::thread([this] {
    tray_->set_service_state(ServiceState::unreachable);
    tray_->set_checking(true);
  }).join();
  ASSERT_TRUE(pump_until([&] { return item_title() == "Trelvo - Baglanti yok (kontrol ediliyor...)"; }));
  std::thread([this] {
    tray_->set_checking(false);
    tray_->set_service_state(ServiceState::sign_in_needed);
  }).join();
  ASSERT_TRUE(pump_until([&] { return item_title() == "Trelvo - Giris gerekli"; }));
  std::thread([this] { tray_->set_service_state(ServiceState::connected); }).join();
  ASSERT_TRUE(pump_until([&] { return item_title() == IDLE_TITLE; }));

  // After stop from another thread, a late poll changes nothing and reports nothing.
  std::string name = tray_->bus_name();
  std::thread([this] { tray_->stop(); }).join();
  ASSERT_TRUE(pump_until([&] { return !tray_->running(); }));
  log::ScopedCapture capture;
  std::thread([this] {
    tray_->set_checking(true);
    tray_->stop();
  }).join();
  pump_until([] { return false; }, 100ms);
  EXPECT_FALSE(tray_->showing_checking());
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(pump_until([&] { return !name_has_owner(host_.get(), name); }));
}

TEST_F(TrayTest, ActivateRunsTheDefaultItemOnlyWhenThereIsAShowAction) {
  for (bool with_show : {true, false}) {
    SCOPED_TRACE(with_show ? "with a show action" : "without a show action");
    FakeWatcher watcher;
    calls_ = {};
    make_tray({}, with_show);
    show_registered(watcher);
    call(host_.get(), tray_->bus_name(), ITEM_PATH, ITEM_IFACE, "Activate", g_variant_new("(ii)", 10, 10));
    pump_until([&] { return calls_.show > 0; }, with_show ? 5000ms : 300ms);
    EXPECT_EQ(calls_.show, with_show ? 1 : 0);
    EXPECT_EQ(layout().at(2).enabled, with_show);
    EXPECT_EQ(calls_.poll + calls_.logout + calls_.quit, 0);
    tray_.reset();
  }
}

TEST_F(TrayTest, MenuListsItsItemsInOrderAndFoldsThemAfterAFailedFirstAttempt) {
  struct Case {
    bool latin1_only;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {false,
       {"Trelvo Masaüstü Uygulaması", "", "Trelvo Penceresini Göster", "Şimdi Kontrol Et", "",
        "Bilgisayar Açılışında Başlat", "", "Çıkış Yap (hesabı değiştir)", "Uygulamayı Kapat"}},
      {true,
       {"Trelvo Masaustu Uygulamasi", "", "Trelvo Penceresini Goster", "Simdi Kontrol Et", "",
        "Bilgisayar Acilisinda Baslat", "", "Cikis Yap (hesabi degistir)", "Uygulamayi Kapat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latin1_only ? "folded" : "as written");
    FakeWatcher watcher;
    log::ScopedCapture capture;
    TrayOptions options;
    if (c.latin1_only) options.toolkit.check_menu = check_latin1;
    make_tray(options);
    show_registered(watcher);
    auto items = layout();
    ASSERT_EQ(items.size(), c.labels.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      bool separator = c.labels[i].empty();
      EXPECT_EQ(items[i].type, separator ? "separator" : "standard") << i;
      if (!separator) {
        EXPECT_EQ(items[i].label, c.labels[i]) << i;
      }
    }
    EXPECT_FALSE(items[0].enabled);
    EXPECT_TRUE(items[2].enabled && items[3].enabled && items[7].enabled && items[8].enabled);
    EXPECT_EQ(items[5].toggle_type, "checkmark");
    EXPECT_EQ(item_title(), IDLE_TITLE);  // the title is never folded

    auto warnings = capture.count(
        log::Level::warning,
        "Tepsi ikonu olusturulamadi, ASCII-guvenli metinlerle tekrar deneniyor (bazi minimal "
        "Linux ortamlarinda StatusNotifierItem'in duz X11 arka ucu Turkce karakterleri "
        "desteklemiyor).");
    EXPECT_EQ(warnings, c.latin1_only ? 1u : 0u);
    if (c.latin1_only) {
      for (const auto& r : capture.records())
        if (r.level == log::Level::warning) {
          EXPECT_NE(r.details.find("Latin-1"), std::string::npos);
        }
    }
    tray_.reset();
  }
}

TEST_F(TrayTest, ClickedRunsEachItemsAction) {
  FakeWatcher watcher;
  make_tray();
  show_registered(watcher);
  auto items = layout();
  ASSERT_EQ(items.size(), 9u);

  click(items[0].id);  // the heading does nothing
  click(items[2].id);
  click(items[3].id);
  ASSERT_TRUE(pump_until([&] { return calls_.show == 1 && calls_.poll == 1; }));

  click(items[5].id);
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(autostart_entry()); }));
  click(items[5].id);
  ASSERT_TRUE(pump_until([&] { return !std::filesystem::exists(autostart_entry()); }));

  std::string name = tray_->bus_name();
  click(items[7].id);
  ASSERT_TRUE(pump_until([&] { return calls_.logout == 1; }));
  EXPECT_FALSE(tray_->running());
  EXPECT_TRUE(pump_until([&] { return !name_has_owner(host_.get(), name); }));
  EXPECT_EQ(calls_.order, (std::vector<std::string>{"logout, icon up"}));
  EXPECT_EQ(calls_.show, 1);
  EXPECT_EQ(calls_.poll, 1);
  EXPECT_EQ(calls_.quit, 0);
}

TEST_F(TrayTest, QuitCallsBackBeforeTheIconStops) {
  FakeWatcher watcher;
  make_tray();
  show_registered(watcher);
  click(layout().at(8).id);
  ASSERT_TRUE(pump_until([&] { return calls_.quit == 1; }));
  EXPECT_FALSE(tray_->running());
  EXPECT_EQ(calls_.order, (std::vector<std::string>{"quit, icon up"}));
  tray_->stop();  // the session's own stop: a second one does nothing
  EXPECT_EQ(calls_.logout, 0);
}

TEST_F(TrayTest, CheckMarkFollowsAnEntryMadeOrRemovedOutsideTheProgram) {
  FakeWatcher watcher;
  make_tray();
  show_registered(watcher);
  EXPECT_EQ(check_state(), 0);
  test::write_file(autostart_entry(), "[Desktop Entry]\nType=Application\nExec=true\n");
  EXPECT_EQ(check_state(), 1);
  std::filesystem::remove(autostart_entry());
  EXPECT_EQ(check_state(), 0);
}

TEST_F(TrayTest, RegistersAgainWhenTheWatcherComesBack) {
  FakeWatcher watcher;
  make_tray();
  show_registered(watcher);
  watcher.stop();
  watcher.items.clear();
  watcher.start();
  EXPECT_TRUE(pump_until([&] {
    return std::find(watcher.items.begin(), watcher.items.end(), tray_->bus_name()) !=
           watcher.items.end();
  }));
}

TEST_F(TrayTest, RegistersAgainWhenTheWatcherDropsTheLiveItem) {
  FakeWatcher watcher;
  make_tray();
  show_registered(watcher);
  auto registered = [&] {
    return std::find(watcher.items.begin(), watcher.items.end(), tray_->bus_name()) !=
           watcher.items.end();
  };
  watcher.drop(tray_->bus_name());
  EXPECT_TRUE(pump_until(registered)) << "a dropped item never came back";
}

TEST_F(TrayTest, ShowsTheXEmbedIconWhenOnlyAnX11TrayIsThere) {
  ASSERT_FALSE(name_has_owner(host_.get(), WATCHER));
  CriticalCounter criticals;
  log::ScopedCapture capture;
  {
    XEmbedTrayOwner x_tray;
    make_tray();
    std::vector<bool> shown;
    tray_->set_shown_handler([&](bool s) { shown.push_back(s); });
    tray_->run_detached();
    EXPECT_EQ(tray_->backend_name(), "GtkStatusIcon");
    EXPECT_EQ(tray_->bus_name(), "");
    EXPECT_EQ(shown, std::vector<bool>{true});
    EXPECT_EQ(capture.count(log::Level::info, "GtkStatusIcon"), 1u);
    tray_->set_checking(true);
    EXPECT_EQ(tray_->title(), CHECKING_TITLE);
    tray_->set_checking(false);
    EXPECT_EQ(tray_->title(), IDLE_TITLE);
    pump_until([] { return false; }, 200ms);
    tray_->stop();
    tray_->stop();
    EXPECT_FALSE(tray_->running());
    tray_.reset();
  }
  // The icon's embedding window goes with the icon: nothing holds an extra reference.
  EXPECT_TRUE(pump_until([] { return tray_icon_windows() == 0; }, 2s));
  for (const auto& r : capture.records()) EXPECT_NE(r.level, log::Level::error) << r.message;
  EXPECT_EQ(capture.count(log::Level::warning, ""), 0u);
  EXPECT_EQ(criticals.messages, std::vector<std::string>{});
}

// The tray's host changes during the session: nothing, then a watcher, then an X11 tray only,
// then the watcher again, then nothing. The icon follows with its menu, title and badge.
TEST_F(TrayTest, FollowsTraysThatComeAndGo) {
  ASSERT_FALSE(name_has_owner(host_.get(), WATCHER));
  CriticalCounter criticals;
  log::ScopedCapture capture;
  make_tray();
  std::vector<bool> shown;
  tray_->set_shown_handler([&](bool s) { shown.push_back(s); });
  tray_->run_detached();
  EXPECT_EQ(tray_->backend_name(), "");
  EXPECT_EQ(shown, std::vector<bool>{false});
  EXPECT_EQ(capture.count(log::Level::warning, "XEmbed sistem tepsisi var; tepsi ikonu gösterilemiyor"), 1u);
  tray_->set_checking(true);  // while nothing shows it, the badge is still kept

  auto registered = [&](FakeWatcher& watcher) {
    return pump_until([&] {
      return !tray_->bus_name().empty() &&
             std::find(watcher.items.begin(), watcher.items.end(), tray_->bus_name()) !=
                 watcher.items.end();
    });
  };
  std::optional<FakeWatcher> watcher;
  watcher.emplace();
  ASSERT_TRUE(registered(*watcher)) << "a watcher that came later never got the item";
  EXPECT_EQ(tray_->backend_name(), "StatusNotifierItem");
  EXPECT_EQ(shown, (std::vector<bool>{false, true}));
  EXPECT_EQ(item_title(), CHECKING_TITLE);
  EXPECT_EQ(layout().size(), 9u);

  std::optional<XEmbedTrayOwner> x_tray;
  x_tray.emplace();
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(tray_->backend_name(), "StatusNotifierItem");  // the watcher comes first
  std::string first_name = tray_->bus_name();
  watcher.reset();
  ASSERT_TRUE(pump_until([&] { return tray_->backend_name() == "GtkStatusIcon"; }));
  EXPECT_TRUE(pump_until([&] { return !name_has_owner(host_.get(), first_name); }));
  EXPECT_EQ(tray_->title(), CHECKING_TITLE);
  tray_->set_checking(false);

  watcher.emplace();
  ASSERT_TRUE(registered(*watcher)) << "a watcher that came back never got the item";
  EXPECT_EQ(item_title(), IDLE_TITLE);
  auto items = layout();
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[3].label, "Şimdi Kontrol Et");
  click(items[3].id);
  EXPECT_TRUE(pump_until([&] { return calls_.poll == 1; }));

  x_tray.reset();
  watcher.reset();
  ASSERT_TRUE(pump_until([&] { return tray_->backend_name().empty(); }));
  EXPECT_EQ(shown, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(capture.count(log::Level::warning, "XEmbed sistem tepsisi var; tepsi ikonu gösterilemiyor"), 2u);

  // An X11 tray alone that comes later gets the icon.
  x_tray.emplace();
  ASSERT_TRUE(pump_until([&] { return tray_->backend_name() == "GtkStatusIcon"; }));
  EXPECT_EQ(shown, (std::vector<bool>{false, true, false, true}));
  tray_->stop();
  EXPECT_EQ(criticals.messages, std::vector<std::string>{});
}

// A session's threads may keep its tray alive after its end; the next session's item still
// serves its own menu.
TEST_F(TrayTest, AnEarlierItemStillAliveLeavesTheNextOneItsOwnMenu) {
  FakeWatcher watcher;
  int earlier_polls = 0;
  auto earlier = std::make_unique<TrayApp>([&] { ++earlier_polls; }, [] {}, [] {});
  earlier->run_detached();
  ASSERT_TRUE(pump_until([&] { return watcher.items.size() == 1; }));
  earlier->stop();

  make_tray();
  show_registered(watcher);
  auto items = layout();
  ASSERT_EQ(items.size(), 9u);
  click(items[3].id);
  EXPECT_TRUE(pump_until([&] { return calls_.poll == 1; }));
  EXPECT_EQ(earlier_polls, 0);

  // And once the earlier one is gone, the menu is still there.
  earlier.reset();
  pump_until([] { return false; }, 100ms);
  ASSERT_EQ(layout().size(), 9u);
  click(items[3].id);
  EXPECT_TRUE(pump_until([&] { return calls_.poll == 2; }));
}

// An item that cannot be made (here: another object holds the item's path on the program's
// bus connection) leaves the XEmbed icon, or with no X11 tray a window that minimises.
TEST_F(TrayTest, AnItemThatCannotBeMadeFallsBackToTheXEmbedIconOrToNone) {
  FakeWatcher watcher;
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(shared, nullptr);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
      "<node><interface name='org.kde.StatusNotifierItem'/></node>", nullptr);
  static const GDBusInterfaceVTable no_calls{nullptr, nullptr, nullptr, {}};
  guint squatter = g_dbus_connection_register_object(shared, ITEM_PATH, node->interfaces[0],
                                                     &no_calls, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  ASSERT_NE(squatter, 0u);

  for (bool with_x_tray : {true, false}) {
    SCOPED_TRACE(with_x_tray ? "with an X11 tray" : "without one");
    std::optional<XEmbedTrayOwner> x_tray;
    if (with_x_tray) x_tray.emplace();
    log::ScopedCapture capture;
    make_tray();
    std::vector<bool> shown;
    tray_->set_shown_handler([&](bool s) { shown.push_back(s); });
    EXPECT_NO_THROW(tray_->run_detached());
    EXPECT_EQ(tray_->backend_name(), with_x_tray ? "GtkStatusIcon" : "");
    EXPECT_EQ(shown, std::vector<bool>{with_x_tray});
    EXPECT_EQ(capture.count(log::Level::warning, "Tepsi ikonu StatusNotifierItem ile gösterilemedi."), 1u);
    tray_.reset();
    pump_until([] { return false; }, 100ms);
  }
  g_dbus_connection_unregister_object(shared, squatter);
  g_object_unref(shared);
}

}  // namespace
}  // namespace trelvo::tray
