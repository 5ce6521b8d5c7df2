#include "core/shell_integration.hpp"

#include <utility>

#include "core/activation_uri.hpp"
#include "core/log.hpp"
#include "core/notifier.hpp"
#include "core/platform.hpp"

namespace trelvo::notifier {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.notifier"};

std::string text(std::string_view view) { return std::string(view); }

}  // namespace

ShellIntegration::ShellIntegration(std::unique_ptr<ShellBackend> backend)
    : backend_(std::move(backend)) {}

void ShellIntegration::ensure_aumid() {
  try {
    backend_->set_app_user_model_id(APP_DISPLAY_NAME);
    _log.info("Windows AppUserModelID ayarlandı: " + text(APP_DISPLAY_NAME));
  } catch (...) {
    _log.error(
        "Windows AppUserModelID ayarlanamadı - bildirimler banner olarak görünmeyebilir "
        "(uygulama çökmeyecek).");
  }
}

void ShellIntegration::register_protocol() {
  try {
    if (!backend_->toast_available()) {
      _log.warning(text(TOAST_COMPONENT) +
                   " kurulu değil, bildirime tıklama desteği devre dışı.");
      return;
    }
    auto executable = platform::executable_path();
    std::string scheme_key = backend_->register_protocol(APP_DISPLAY_NAME, executable);
    try {
      backend_->set_default_value(scheme_key + "\\shell\\open\\command",
                                  windows_open_command(executable));
    } catch (...) {
      _log.warning(
          "Kayıt defteri komutu tırnaklanamadı (varsayılan tırnaksız hal kullanılacak) - yol "
          "boşluk içermiyorsa bu bir sorun yaratmaz.",
          std::current_exception());
    }
    _log.info("Windows bildirim protokolü kaydedildi: " + text(APP_DISPLAY_NAME));
  } catch (...) {
    _log.error(
        "Windows bildirim protokolü kaydedilemedi - bildirimler yine de gösterilecek ama "
        "tıklanamayacak (uygulama çökmeyecek).");
  }
}

void ensure_windows_aumid() {
  if (auto shell = make_native_shell()) ShellIntegration(std::move(shell)).ensure_aumid();
}

void register_windows_protocol() {
  if (auto shell = make_native_shell()) ShellIntegration(std::move(shell)).register_protocol();
}

std::string windows_open_command(const std::filesystem::path& executable) {
  return "\"" + executable.string() + "\" \"%1\"";
}

}  // namespace trelvo::notifier
