// The Linux wake watch with a network monitor of the test's own, which says what the test tells
// it, and logind's PrepareForSleep sent on a private bus by a stand-in that owns logind's name.

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/linux/glib_ptr.hpp"
#include "platform/linux/wake_watch.hpp"

// A GNetworkMonitor that is only what the test sets.
struct FakeMonitor {
  GObject parent;
  gboolean available;
};
struct FakeMonitorClass {
  GObjectClass parent;
};

namespace {

enum { PROP_AVAILABLE = 1, PROP_METERED, PROP_CONNECTIVITY };

void fake_monitor_iface_init(GNetworkMonitorInterface*) {}
gboolean fake_monitor_initable_init(GInitable*, GCancellable*, GError**) { return TRUE; }
void fake_initable_iface_init(GInitableIface* iface) { iface->init = fake_monitor_initable_init; }

}  // namespace

G_DEFINE_TYPE_WITH_CODE(FakeMonitor, fake_monitor, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_INITABLE, fake_initable_iface_init)
                        G_IMPLEMENT_INTERFACE(G_TYPE_NETWORK_MONITOR, fake_monitor_iface_init))

namespace {

void fake_monitor_get_property(GObject* object, guint id, GValue* value, GParamSpec*) {
  auto* self = reinterpret_cast<FakeMonitor*>(object);
  if (id == PROP_AVAILABLE) g_value_set_boolean(value, self->available);
  else if (id == PROP_METERED) g_value_set_boolean(value, FALSE);
  else g_value_set_enum(value, self->available ? G_NETWORK_CONNECTIVITY_FULL : G_NETWORK_CONNECTIVITY_LOCAL);
}

}  // namespace

static void fake_monitor_class_init(FakeMonitorClass* klass) {
  auto* object = G_OBJECT_CLASS(klass);
  object->get_property = fake_monitor_get_property;
  g_object_class_override_property(object, PROP_AVAILABLE, "network-available");
  g_object_class_override_property(object, PROP_METERED, "network-metered");
  g_object_class_override_property(object, PROP_CONNECTIVITY, "connectivity");
}

static void fake_monitor_init(FakeMonitor* self) { self->available = TRUE; }

namespace trelvo::session {
namespace {

using namespace std::chrono_literals;

void set_available(FakeMonitor* monitor, bool available) {
  monitor->available = available;
  g_signal_emit_by_name(monitor, "network-changed", static_cast<gboolean>(available));
}

bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition() && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, FALSE);
  return condition();
}

TEST(WakeWatchTest, OnlyANetworkThatComesBackWakes) {
  glib::GObjectPtr<FakeMonitor> monitor(
      static_cast<FakeMonitor*>(g_object_new(fake_monitor_get_type(), nullptr)));
  int wakes = 0;
  auto watch = make_wake_watch(G_NETWORK_MONITOR(monitor.get()), nullptr, [&] { ++wakes; });
  // Changes while it stays up (a new address, a second link) are no return.
  set_available(monitor.get(), true);
  EXPECT_EQ(wakes, 0);
  set_available(monitor.get(), false);
  set_available(monitor.get(), false);
  EXPECT_EQ(wakes, 0);
  set_available(monitor.get(), true);
  EXPECT_EQ(wakes, 1);
  set_available(monitor.get(), true);
  EXPECT_EQ(wakes, 1);
  watch.reset();
  set_available(monitor.get(), false);
  set_available(monitor.get(), true);
  EXPECT_EQ(wakes, 1);
}

TEST(WakeWatchTest, AResumeFromLogindWakesAndGoingToSleepDoesNot) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  {
    auto connect = [&] {
      return glib::GObjectPtr<GDBusConnection>(g_dbus_connection_new_for_address_sync(
          g_test_dbus_get_bus_address(bus),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr));
    };
    auto logind = connect();
    auto program = connect();
    ASSERT_TRUE(logind && program);
    bool owned = false;
    guint owner = g_bus_own_name_on_connection(
        logind.get(), "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; },
        nullptr, &owned, nullptr);
    ASSERT_TRUE(pump_until([&] { return owned; }));

    int wakes = 0;
    auto watch = make_wake_watch(nullptr, program.get(), [&] { ++wakes; });
    // A round trip after the subscription: the bus has its match rule before any signal.
    glib::GVariantPtr(g_dbus_connection_call_sync(program.get(), "org.freedesktop.DBus",
                                                  "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  -1, nullptr, nullptr));
    auto sleep = [&](bool going) {
      g_dbus_connection_emit_signal(logind.get(), nullptr, "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "PrepareForSleep",
                                    g_variant_new("(b)", going), nullptr);
      g_dbus_connection_flush_sync(logind.get(), nullptr, nullptr);
    };
    // A signal of the same name from anyone but logind is not listened to.
    g_dbus_connection_emit_signal(program.get(), nullptr, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForSleep",
                                  g_variant_new("(b)", FALSE), nullptr);
    sleep(true);
    sleep(false);
    ASSERT_TRUE(pump_until([&] { return wakes >= 1; }));
    pump_until([] { return false; }, 300ms);
    EXPECT_EQ(wakes, 1);
    watch.reset();
    g_bus_unown_name(owner);
  }
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

}  // namespace
}  // namespace trelvo::session
