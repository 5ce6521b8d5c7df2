/*
 * Supplies both ends of a system tray exchange over the D-Bus session bus: a small tray watcher
 * that applications register with, and a client that reads and operates one tray item. The watcher
 * runs on its own thread with its own main loop and bus connection, and shares a mutex-guarded
 * State with the calling thread. Starting it blocks until the attempt to take the bus name has
 * finished, so ownership can be queried straight afterwards. The client makes blocking calls: it
 * finds the item's menu path through a property, fetches the layout, then sends events by item id.
 */
#include "support/desktop_bus.hpp"

#include <condition_variable>

namespace trelvo::test {

namespace {

const char* const WATCHER_XML = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

}  // namespace

// Shared by the owner and the watcher thread. The mutex guards items, owned and settled; context
// and loop are set before the thread starts and released only after it is joined.
struct StatusNotifierWatcher::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> items;
  bool owned = false;
  // Becomes true once the name request has finished, whether it succeeded or not, so a missing bus
  // cannot leave start() waiting forever.
  bool settled = false;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
};

namespace {

// Runs on the watcher thread. Each item registration is appended, so registering twice gives two
// entries.
void method_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                 const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                 gpointer data) {
  auto* state = static_cast<StatusNotifierWatcher::State*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // Path-only registrations (appindicator) name the item by their sender.
    std::string name = service && service[0] == '/' ? sender : service;
    {
      std::lock_guard lock(state->mutex);
      state->items.push_back(name);
    }
    // Broadcast after the lock is released, so the mutex is not held during bus work.
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", name.c_str()), nullptr);
  }
  // A null value sends an empty reply. Host registrations also end here: they are acknowledged but
  // not recorded.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GError**, gpointer data) {
  auto* state = static_cast<StatusNotifierWatcher::State*>(data);
  if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    std::lock_guard lock(state->mutex);
    for (auto& item : state->items) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
  }
  // Reports a host whether or not one has registered.
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  // Answers the one remaining declared property, ProtocolVersion.
  return g_variant_new_int32(0);
}

const GDBusInterfaceVTable WATCHER_VTABLE = {method_call, get_property, nullptr, {}};

}  // namespace

StatusNotifierWatcher::StatusNotifierWatcher() { start(); }

StatusNotifierWatcher::~StatusNotifierWatcher() { stop(); }

// Does nothing if already running. After stop() it builds a new State, so items from the earlier
// run are gone.
void StatusNotifierWatcher::start() {
  if (state_) return;
  state_ = std::make_shared<State>();
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  // The thread holds its own shared_ptr, which keeps State valid for the raw pointer handed to the
  // D-Bus callbacks.
  thread_ = std::thread([state = state_] {
    // GDBus delivers calls for an object to the context that was thread-default when it was
    // registered. Without this push they would go to the global context, which this loop does not
    // run.
    g_main_context_push_thread_default(state->context);
    GError* error = nullptr;
    // A connection of its own: closing it is what takes the name away again.
    GDBusConnection* connection = nullptr;
    if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
      connection = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (connection) {
      // The object is exported before the name is requested, so a client that sees the name appear
      // can call it at once.
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
      g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0],
                                        &WATCHER_VTABLE, state.get(), nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint32 answer = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
      }
      std::lock_guard lock(state->mutex);
      state->owned = answer == 1;
    }
    if (error) g_error_free(error);
    {
      std::lock_guard lock(state->mutex);
      state->settled = true;
    }
    state->changed.notify_all();
    g_main_loop_run(state->loop);
    if (connection) {
      // Pushes out queued replies and signals before the connection closes.
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(state->context);
  });
  std::unique_lock lock(state_->mutex);
  // The predicate covers both spurious wakeups and a notification sent before the wait begins.
  state_->changed.wait(lock, [&] { return state_->settled; });
}

void StatusNotifierWatcher::stop() {
  if (!state_) return;
  g_main_loop_quit(state_->loop);
  // The thread uses the loop and context until it exits, so both are released only after the join.
  thread_.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
  state_.reset();
}

bool StatusNotifierWatcher::owns_name() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->owned;
}

// Returns a copy taken under the lock, or an empty list when the watcher is stopped.
std::vector<std::string> StatusNotifierWatcher::items() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return state_->items;
}

TrayItemDriver::TrayItemDriver(std::string bus_name) : bus_name_(std::move(bus_name)) {
  connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

TrayItemDriver::~TrayItemDriver() {
  if (connection_) g_object_unref(connection_);
}

// Returns a reference the caller must unref, or null if the call fails or takes longer than 5000
// ms.
GVariant* TrayItemDriver::property(const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, bus_name_.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string TrayItemDriver::string_property(const std::string& name) {
  GVariant* value = property(name);
  if (!value) return {};
  std::string text;
  // Object paths are accepted as well as strings because menu() and click() read "Menu" through
  // here. A missing value or another type gives an empty string.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return text;
}

// Returns only the root's direct children; nested submenus are not walked. The list is empty if
// there is no menu path or the call fails.
std::vector<MenuItem> TrayItemDriver::menu() {
  std::vector<MenuItem> items;
  std::string path = string_property("Menu");
  if (path.empty()) return items;
  const gchar* no_properties[] = {nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, bus_name_.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, no_properties), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (!reply) return items;
  guint revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Children arrive as variants inside an array, so each must be unboxed before its id and
    // properties can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuItem item;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &item.id, &props, nullptr);
    const gchar* text = nullptr;
    // The "&s" text is borrowed from props, so it is copied before props is released. An absent
    // key leaves the MenuItem default in place.
    if (g_variant_lookup(props, "label", "&s", &text)) item.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) item.type = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) item.enabled = enabled;
    gint32 toggle = 0;
    if (g_variant_lookup(props, "toggle-state", "i", &toggle)) item.toggle_state = toggle;
    items.push_back(item);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return items;
}

// Fetches the layout afresh and clicks the first item whose label matches exactly. False means no
// match or a failed call.
bool TrayItemDriver::click(const std::string& label) {
  std::string path = string_property("Menu");
  for (const auto& item : menu()) {
    if (item.label != label) continue;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, bus_name_.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", item.id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }
  return false;
}

// Waits for the reply but discards the outcome, so a failed activation is not reported to the
// caller.
void TrayItemDriver::activate() {
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, bus_name_.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
      "Activate", g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  if (reply) g_variant_unref(reply);
}

}  // namespace trelvo::test
