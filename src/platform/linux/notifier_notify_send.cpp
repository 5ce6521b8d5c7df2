// notify-send, and the desktop's notification server asked over the session bus what it does
// with a body.

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "core/notifier.hpp"
#include "platform/linux/glib_ptr.hpp"
#include "platform/linux/notifier_notify_send.hpp"
#include "platform/posix/process_runner.hpp"

namespace trelvo::notifier {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.notifier"};

// A hung server holds notify-send for its own time limit anyway; the question must not add much.
constexpr int CAPABILITIES_TIMEOUT_MS = 2000;

}  // namespace

std::optional<bool> server_reads_body_markup() {
  // Not started just to be asked: notify-send starts it, and escaping as for markup is safe.
  GError* error = nullptr;
  glib::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  glib::GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, CAPABILITIES_TIMEOUT_MS, nullptr, &error));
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

namespace {

std::string text(std::string_view view) { return std::string(view); }

class NotifySend : public Backend {
 public:
  explicit NotifySend(std::shared_ptr<process::ProcessRunner> runner) : runner_(std::move(runner)) {}

  // The notification's own title is left out: the label says what it is.
  void show(const Message& message) override {
    auto program = process::find_program("notify-send");
    if (!program) {
      _log.warning(
          "notify-send bulunamadı (libnotify kurulu değil gibi görünüyor), bildirim "
          "gösterilemiyor.");
      return;
    }
    std::string summary = text(APP_DISPLAY_NAME) + " - " + message.label;
    // A server that cannot be asked most likely reads markup, as nearly all of them do.
    bool markup = server_reads_body_markup().value_or(true);
    // "--" keeps a body that starts with a hyphen from being read as an option.
    runner_->run({program->string(), "--app-name", text(APP_DISPLAY_NAME), "--", summary,
                  notify_send_text(message.body, markup)},
                 TOOL_TIME_LIMIT);
  }

 private:
  std::shared_ptr<process::ProcessRunner> runner_;
};

}  // namespace

std::unique_ptr<Backend> make_notify_send_notifier(std::shared_ptr<process::ProcessRunner> runner) {
  return std::make_unique<NotifySend>(std::move(runner));
}

}  // namespace trelvo::notifier
