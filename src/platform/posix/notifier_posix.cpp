// Outside Windows there is no toast component, registry or application identity: the Windows
// branch, chosen by platform name in tests, finds nothing to call.

#include <stdexcept>

#include "core/notifier_backend.hpp"

namespace trelvo::notifier::backend {
namespace {

[[noreturn]] void unavailable(std::string_view what) {
  throw std::runtime_error(std::string(what) + " yalnızca Windows'ta kullanılabilir");
}

}  // namespace

bool toast_available() { return false; }

void show_toast(const WindowsToast&) { unavailable(TOAST_COMPONENT); }

std::string register_protocol(std::string_view, const std::filesystem::path&) {
  unavailable(TOAST_COMPONENT);
}

void set_default_value(std::string_view, std::string_view) { unavailable("Kayıt defteri"); }

void set_app_user_model_id(std::string_view) {
  unavailable("SetCurrentProcessExplicitAppUserModelID");
}

}  // namespace trelvo::notifier::backend
