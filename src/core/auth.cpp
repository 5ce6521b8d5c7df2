#include "core/auth.hpp"

#include <mutex>

#include "core/log.hpp"
#include "core/platform.hpp"

namespace trelvo::auth {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.auth"};
constexpr std::size_t MAX_DEVICE_NAME_CODE_POINTS = 255;

// Shared by the main thread (account loop) and the tray thread (sign-out). The lock guards the
// values only; a store call, which may take its whole time bound, runs outside it.
struct TokenState {
  std::mutex mutex;
  std::optional<std::string> memory_token;
  bool keyring_unavailable = false;
  std::shared_ptr<SecretStore> store;
};

TokenState& state() {
  // Leaked on purpose: a sign-out on the tray thread may still run while statics are destroyed.
  static auto* instance = new TokenState;
  return *instance;
}

std::shared_ptr<SecretStore> current_store() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.store) s.store = make_platform_secret_store();
  return s.store;
}

bool is_continuation_byte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

void save_token(const std::string& token) {
  auto store = current_store();
  try {
    store->store(token);
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.keyring_unavailable = false;
  } catch (const SecretStoreError& failure) {
    _log.warning(std::string("Sistem anahtarlığına (keyring) yazılamadı (") + failure.what() +
                 "). Token sadece bu oturum için bellekte tutulacak, bir dahaki açılışta tekrar "
                 "giriş istenecek.");
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.memory_token = token;
    s.keyring_unavailable = true;
  }
}

std::optional<std::string> load_token() {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.keyring_unavailable) return s.memory_token;
  }
  auto store = current_store();
  try {
    return store->lookup();
  } catch (const SecretStoreError& failure) {
    _log.warning(std::string("Sistem anahtarlığı okunamadı (") + failure.what() + ")");
    std::lock_guard lock(s.mutex);
    return s.memory_token;
  }
}

void clear_token() {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.memory_token.reset();
  }
  auto store = current_store();
  try {
    store->remove();
  } catch (const SecretStoreError&) {
    // A missing entry and an unreachable store alike leave nothing to delete.
  }
}

void set_secret_store_for_tests(std::unique_ptr<SecretStore> store) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.store = std::move(store);
  s.memory_token.reset();
  s.keyring_unavailable = false;
}

std::string device_name_for(std::string_view system_name, std::string_view host_name) {
  std::string name = std::string(system_name) + "-" + std::string(host_name);
  std::size_t code_points = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (is_continuation_byte(name[i])) continue;
    if (code_points == MAX_DEVICE_NAME_CODE_POINTS) {
      name.resize(i);
      break;
    }
    ++code_points;
  }
  return name;
}

std::string device_name() {
  return device_name_for(platform::system_name(), platform::host_name());
}

}  // namespace trelvo::auth
