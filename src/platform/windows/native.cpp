// The back-ends of Windows, one per subsystem.

#include <memory>

#include "core/api_client.hpp"
#include "core/auth.hpp"
#include "core/autostart.hpp"
#include "core/notifier.hpp"
#include "core/shell_integration.hpp"

namespace trelvo {

std::unique_ptr<auth::SecretStore> auth::make_native_secret_store() {
  return make_credential_manager_store();
}

std::unique_ptr<api::HttpTransport> api::make_native_transport() { return make_winhttp_transport(); }

std::unique_ptr<autostart::Backend> autostart::make_native_autostart() {
  return make_run_key_autostart();
}

std::unique_ptr<notifier::Backend> notifier::make_native_notifier() {
  return make_toast_notifier(make_toast_component());
}

std::unique_ptr<notifier::ShellBackend> notifier::make_native_shell() { return make_registry_shell(); }

}  // namespace trelvo
