// A poll soon after the network comes back (GNetworkMonitor) or the computer wakes (logind's
// PrepareForSleep(false) on the system bus).

#include "platform/linux/wake_watch.hpp"

#include <functional>
#include <memory>
#include <utility>

#include "platform/linux/glib_ptr.hpp"

namespace trelvo::session {
namespace {

class LinuxWakeWatch : public WakeWatch {
 public:
  LinuxWakeWatch(GNetworkMonitor* monitor, GDBusConnection* system_bus, std::function<void()> on_wake)
      : on_wake_(std::move(on_wake)),
        network_(monitor ? g_network_monitor_get_network_available(monitor) : true) {
    if (monitor) {
      monitor_.reset(G_NETWORK_MONITOR(g_object_ref(monitor)));
      changed_ = g_signal_connect(monitor, "network-changed", G_CALLBACK(on_network_changed), this);
    }
    if (system_bus) {
      system_bus_.reset(G_DBUS_CONNECTION(g_object_ref(system_bus)));
      sleep_ = g_dbus_connection_signal_subscribe(
          system_bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
          "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, this,
          nullptr);
    }
  }

  ~LinuxWakeWatch() override {
    if (monitor_) g_signal_handler_disconnect(monitor_.get(), changed_);
    // Unsubscribed on the thread that subscribed, so no callback is still queued for us.
    if (system_bus_) g_dbus_connection_signal_unsubscribe(system_bus_.get(), sleep_);
  }

  LinuxWakeWatch(const LinuxWakeWatch&) = delete;
  LinuxWakeWatch& operator=(const LinuxWakeWatch&) = delete;

 private:
  static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) noexcept {
    auto* self = static_cast<LinuxWakeWatch*>(data);
    if (self->network_.returned(available)) self->wake();
  }

  static void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GVariant* parameters, gpointer data) noexcept {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean going_to_sleep = TRUE;
    g_variant_get(parameters, "(b)", &going_to_sleep);
    if (!going_to_sleep) static_cast<LinuxWakeWatch*>(data)->wake();
  }

  void wake() noexcept {
    try {
      on_wake_();
    } catch (...) {
      // Only an event flag is set; the next regular poll comes anyway.
    }
  }

  std::function<void()> on_wake_;
  NetworkReturn network_;
  glib::GObjectPtr<GNetworkMonitor> monitor_;
  gulong changed_ = 0;
  glib::GObjectPtr<GDBusConnection> system_bus_;
  guint sleep_ = 0;
};

}  // namespace

std::unique_ptr<WakeWatch> make_wake_watch(GNetworkMonitor* monitor, GDBusConnection* system_bus,
                                           std::function<void()> on_wake) {
  return std::make_unique<LinuxWakeWatch>(monitor, system_bus, std::move(on_wake));
}

std::unique_ptr<WakeWatch> make_native_wake_watch(std::function<void()> on_wake) {
  // Neither is owned here: both are the process's shared ones.
  GDBusConnection* system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  auto watch = make_wake_watch(g_network_monitor_get_default(), system_bus, std::move(on_wake));
  if (system_bus) g_object_unref(system_bus);
  return watch;
}

}  // namespace trelvo::session
