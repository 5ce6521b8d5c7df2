// The back-ends of Linux, one per subsystem.

#include <memory>

#include "core/api_client.hpp"
#include "core/auth.hpp"
#include "core/autostart.hpp"
#include "core/notifier.hpp"
#include "core/shell_integration.hpp"
#include "platform/posix/process_runner.hpp"

namespace trelvo {

std::unique_ptr<auth::SecretStore> auth::make_native_secret_store() { return make_libsecret_store(); }

std::unique_ptr<api::HttpTransport> api::make_native_transport() { return make_curl_transport(); }

std::unique_ptr<autostart::Backend> autostart::make_native_autostart() {
  return make_entry_file_autostart(linux_desktop_path(), linux_desktop_entry);
}

std::unique_ptr<notifier::Backend> notifier::make_native_notifier() {
  return make_bus_notifier(make_notify_send_notifier(process::make_spawn_runner()));
}

// No URI scheme or application identity here.
std::unique_ptr<notifier::ShellBackend> notifier::make_native_shell() { return nullptr; }

}  // namespace trelvo
