// The desktop's notification server, asked over the session bus what it does with a body.

#include <gio/gio.h>

#include <memory>
#include <string_view>

#include "core/notifier_backend.hpp"

namespace trelvo::notifier::backend {
namespace {

// A hung server holds notify-send for its own time limit anyway; the question must not add much.
constexpr int CAPABILITIES_TIMEOUT_MS = 2000;

template <typename T>
using GPtr = std::unique_ptr<T, void (*)(gpointer)>;

}  // namespace

std::optional<bool> server_reads_body_markup() {
  // Not started just to be asked: notify-send starts it, and escaping as for markup is safe.
  GError* error = nullptr;
  GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error), g_object_unref);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GPtr<GVariant> reply(
      g_dbus_connection_call_sync(bus.get(), "org.freedesktop.Notifications",
                                  "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                  CAPABILITIES_TIMEOUT_MS, nullptr, &error),
      reinterpret_cast<void (*)(gpointer)>(g_variant_unref));
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariantIter* capabilities = nullptr;
  g_variant_get(reply.get(), "(as)", &capabilities);
  bool markup = false;
  const gchar* capability = nullptr;
  while (g_variant_iter_next(capabilities, "&s", &capability))
    if (std::string_view(capability) == "body-markup") markup = true;
  g_variant_iter_free(capabilities);
  return markup;
}

}  // namespace trelvo::notifier::backend
