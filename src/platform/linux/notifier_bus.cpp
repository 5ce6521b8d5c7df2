// Notifications handed to the desktop's notification server over the session bus: one call per
// notification instead of a process, the program's icon and desktop entry, and a click that
// opens the notification's page. notify-send serves while no server answers on the bus.

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/notifier.hpp"
#include "core/resources.hpp"
#include "platform/linux/glib_ptr.hpp"

namespace trelvo::notifier {
namespace {

constexpr const char* SERVER = "org.freedesktop.Notifications";
constexpr const char* SERVER_PATH = "/org/freedesktop/Notifications";
constexpr const char* SERVER_INTERFACE = "org.freedesktop.Notifications";
constexpr const char* DESKTOP_ENTRY = "trelvo-desktop";
constexpr const char* OPEN_ACTION = "default";
constexpr const char* OPEN_ACTION_LABEL = "Aç";
// A server that is there answers its capabilities at once; one that hangs is not waited for.
constexpr int CAPABILITIES_TIMEOUT_MS = 2000;
// Notifications whose click is still awaited; the oldest are forgotten beyond this.
constexpr std::size_t REMEMBERED_CLICKS = 64;

// The pages of the notifications on screen, until the server says they are closed.
struct Clicks {
  struct Shown {
    std::string url;
    std::optional<std::string> activation_token;
  };
  std::mutex mutex;
  std::map<guint32, Shown> shown;

  void remember(guint32 id, std::string url) {
    std::lock_guard lock(mutex);
    shown[id] = Shown{std::move(url), std::nullopt};
    while (shown.size() > REMEMBERED_CLICKS) shown.erase(shown.begin());
  }
  void give_token(guint32 id, std::string token) {
    std::lock_guard lock(mutex);
    if (auto found = shown.find(id); found != shown.end()) found->second.activation_token = std::move(token);
  }
  std::optional<Shown> take(guint32 id) {
    std::lock_guard lock(mutex);
    auto found = shown.find(id);
    if (found == shown.end()) return std::nullopt;
    Shown out = std::move(found->second);
    shown.erase(found);
    return out;
  }
};

// Runs in the default main context, that is on the GUI thread.
void on_server_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* signal, GVariant* parameters, gpointer data) noexcept {
  auto& clicks = **static_cast<std::shared_ptr<Clicks>*>(data);
  std::string_view name = signal;
  guint32 id = 0;
  const gchar* text = nullptr;
  if (name == "ActivationToken" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    g_variant_get(parameters, "(u&s)", &id, &text);
    clicks.give_token(id, text);
  } else if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    g_variant_get(parameters, "(u&s)", &id, &text);
    if (std::string_view(text) != OPEN_ACTION) return;
    if (auto shown = clicks.take(id)) open_clicked(shown->url, shown->activation_token);
  } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    g_variant_get(parameters, "(uu)", &id, nullptr);
    clicks.take(id);
  }
}

void release_clicks(gpointer data) noexcept { delete static_cast<std::shared_ptr<Clicks>*>(data); }

// No server owns the name, or the bus itself is gone: notify-send is tried instead.
bool no_server(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
}

std::string text(std::string_view view) { return std::string(view); }

class BusNotifier : public Backend {
 public:
  explicit BusNotifier(std::unique_ptr<Backend> fallback) : fallback_(std::move(fallback)) {}

  ~BusNotifier() override {
    for (guint subscription : subscriptions_)
      g_dbus_connection_signal_unsubscribe(bus_.get(), subscription);
  }

  void show(const Message& message) override {
    GDBusConnection* bus = connection();
    if (!bus) return fallback_->show(message);
    glib::GErrorPtr error;
    auto capabilities = server_capabilities(bus, error);
    if (!capabilities) {
      if (no_server(error.get())) return fallback_->show(message);
      throw std::runtime_error("Bildirim sunucusu yanıt vermedi: " + std::string(error->message));
    }
    auto offers = [&](std::string_view capability) {
      for (const auto& c : *capabilities)
        if (c == capability) return true;
      return false;
    };

    // The label says what it is; the notification's own title stays out, as with notify-send.
    std::string summary = text(APP_DISPLAY_NAME) + " - " + message.label;
    std::string body = server_body_text(message.body, offers("body-markup"));
    bool clickable = message.url && offers("actions") && click_accepted(*message.url);

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (clickable) {
      g_variant_builder_add(&actions, "s", OPEN_ACTION);
      g_variant_builder_add(&actions, "s", OPEN_ACTION_LABEL);
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(DESKTOP_ENTRY));

    std::string icon = icon_path();
    GError* failure = nullptr;
    glib::GVariantPtr reply(g_dbus_connection_call_sync(
        bus, SERVER, SERVER_PATH, SERVER_INTERFACE, "Notify",
        g_variant_new("(susssasa{sv}i)", text(APP_DISPLAY_NAME).c_str(), 0u, icon.c_str(),
                      summary.c_str(), body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<int>(std::chrono::milliseconds(TOOL_TIME_LIMIT).count()), nullptr,
        &failure));
    error.reset(failure);
    if (!reply) {
      if (no_server(error.get())) return fallback_->show(message);
      throw std::runtime_error("Bildirim sunucusu bildirimi almadı: " + std::string(error->message));
    }
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    if (clickable) clicks_->remember(id, *message.url);
  }

 private:
  // The session bus, with the server's signals followed from the first use on; none when
  // there is no bus. Downloads notify from threads of their own besides the poll thread.
  GDBusConnection* connection() {
    std::lock_guard lock(connecting_);
    if (bus_) return bus_.get();
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus_) return nullptr;
    // Subscribed from the poll thread, which runs no context of its own, so the signals
    // arrive in the default one.
    for (const char* signal : {"ActionInvoked", "ActivationToken", "NotificationClosed"})
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          bus_.get(), SERVER, SERVER_INTERFACE, signal, SERVER_PATH, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, on_server_signal, new std::shared_ptr<Clicks>(clicks_),
          release_clicks));
    return bus_.get();
  }

  static std::optional<std::vector<std::string>> server_capabilities(GDBusConnection* bus,
                                                                     glib::GErrorPtr& error) {
    // Not started just to be asked: a server that is not running is started by notify-send.
    GError* failure = nullptr;
    glib::GVariantPtr reply(g_dbus_connection_call_sync(
        bus, SERVER, SERVER_PATH, SERVER_INTERFACE, "GetCapabilities", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, CAPABILITIES_TIMEOUT_MS, nullptr,
        &failure));
    error.reset(failure);
    if (!reply) return std::nullopt;
    GVariantIter* list = nullptr;
    g_variant_get(reply.get(), "(as)", &list);
    std::vector<std::string> out;
    const gchar* capability = nullptr;
    while (g_variant_iter_next(list, "&s", &capability)) out.emplace_back(capability);
    g_variant_iter_free(list);
    return out;
  }

  static std::string icon_path() {
    auto path = resources::asset_path("icon.png");
    std::error_code failed;
    // The installed theme's icon when the asset is not where it should be.
    return std::filesystem::exists(path, failed) ? path.string() : std::string(DESKTOP_ENTRY);
  }

  std::unique_ptr<Backend> fallback_;
  std::mutex connecting_;
  glib::GObjectPtr<GDBusConnection> bus_;
  std::vector<guint> subscriptions_;
  std::shared_ptr<Clicks> clicks_ = std::make_shared<Clicks>();
};

}  // namespace

std::unique_ptr<Backend> make_bus_notifier(std::unique_ptr<Backend> fallback) {
  return std::make_unique<BusNotifier>(std::move(fallback));
}

}  // namespace trelvo::notifier
