#include "core/auth.hpp"

#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/target_page.hpp"

namespace trelvo::auth {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.auth"};
constexpr std::size_t MAX_DEVICE_NAME_CODE_POINTS = 255;
constexpr const char* REMOVED = "Token sistem anahtarlığından silindi.";

bool is_continuation_byte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

// The lock guards the values only; a store call, which may take its whole time bound, runs
// outside it. Held by removal threads too, which may outlive the TokenStore.
struct TokenStore::State {
  std::mutex mutex;
  std::optional<std::string> memory_token;
  std::string memory_origin;  // of memory_token
  bool keyring_unavailable = false;
  std::shared_ptr<SecretStore> store;
  // Removals on their own threads; a write after a sign-out must not be deleted by one of them,
  // so it waits here and the last removal to end makes it.
  int removals_running = 0;
  std::optional<std::string> queued_token;
  std::string queued_origin;  // of queued_token

  std::shared_ptr<SecretStore> current_store() {
    std::lock_guard lock(mutex);
    if (!store) store = make_native_secret_store();
    return store;
  }
};

TokenStore::TokenStore() : state_(std::make_shared<State>()) {}

TokenStore::TokenStore(std::unique_ptr<SecretStore> store) : TokenStore() {
  state_->store = std::move(store);
}

namespace {

bool store_now(TokenStore::State& s, const std::string& token, const std::string& origin);

}  // namespace

bool TokenStore::save_token(const std::string& token, const std::string& base_url) {
  const std::string origin = session::origin_text(base_url);
  {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    // Behind a removal that may wait for a prompt: the window does not wait with it. Its
    // outcome is logged when it is written.
    if (s.removals_running > 0) {
      s.queued_token = token;
      s.queued_origin = origin;
      return true;
    }
  }
  return store_now(*state_, token, origin);
}

std::optional<std::string> TokenStore::load_token(const std::string& base_url) {
  const std::string origin = session::origin_text(base_url);
  auto& s = *state_;
  auto from_memory = [&]() -> std::optional<std::string> {
    if (s.memory_origin != origin) return std::nullopt;
    return s.memory_token;
  };
  {
    std::lock_guard lock(s.mutex);
    if (s.keyring_unavailable) return from_memory();
    // The entry is on its way out: the user has signed out, and may have signed in again.
    if (s.removals_running > 0) {
      if (s.queued_origin != origin) return std::nullopt;
      return s.queued_token;
    }
  }
  auto store = s.current_store();
  try {
    return store->lookup(origin);
  } catch (const SecretStoreError& failure) {
    _log.warning(std::string("Sistem anahtarlığı okunamadı (") + failure.what() + ")");
    std::lock_guard lock(s.mutex);
    return from_memory();
  }
}

namespace {

bool store_now(TokenStore::State& s, const std::string& token, const std::string& origin) {
  auto store = s.current_store();
  try {
    store->store(token, origin);
    std::lock_guard lock(s.mutex);
    s.keyring_unavailable = false;
    return true;
  } catch (const SecretStoreError& failure) {
    _log.warning(std::string("Sistem anahtarlığına (keyring) yazılamadı (") + failure.what() +
                 "). Token sadece bu oturum için bellekte tutulacak, bir dahaki açılışta tekrar "
                 "giriş istenecek.");
    std::lock_guard lock(s.mutex);
    s.memory_token = token;
    s.memory_origin = origin;
    s.keyring_unavailable = true;
    return false;
  }
}

// False when the store reported a failure, which is logged here.
bool remove_stored_token(SecretStore& store, const std::optional<std::string>& origin) {
  try {
    store.remove(origin);
    return true;
  } catch (const SecretStoreError& failure) {
    _log.warning(std::string("Token sistem anahtarlığından (keyring) silinemedi (") +
                 failure.what() + "). Bir dahaki açılışta bu token ile yeniden giriş yapılabilir.");
    return false;
  }
}

}  // namespace

void TokenStore::clear_token(const std::string& base_url) {
  {
    std::lock_guard lock(state_->mutex);
    state_->memory_token.reset();
    state_->queued_token.reset();
  }
  remove_stored_token(*state_->current_store(), session::origin_text(base_url));
}

void TokenStore::clear_all_tokens() {
  {
    std::lock_guard lock(state_->mutex);
    state_->memory_token.reset();
    state_->queued_token.reset();
  }
  remove_stored_token(*state_->current_store(), std::nullopt);
}

void TokenStore::clear_token_in_background(const std::string& base_url) {
  std::string origin = session::origin_text(base_url);
  auto store = state_->current_store();
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.memory_token.reset();
    s.queued_token.reset();
    ++s.removals_running;
  }
  auto finished = [state = state_] {
    auto& shared = *state;
    std::optional<std::string> queued;
    std::string queued_origin;
    {
      std::lock_guard lock(shared.mutex);
      if (--shared.removals_running == 0) {
        queued = std::exchange(shared.queued_token, std::nullopt);
        queued_origin = shared.queued_origin;
      }
    }
    if (queued) store_now(shared, *queued, queued_origin);
  };
  try {
    platform::start_detached([store, finished, origin] {
      // Runs on a thread of its own, so that a prompt of the store holds up no window.
      platform::set_current_thread_name("trelvo-token-clear");
      if (remove_stored_token(*store, origin)) _log.info(REMOVED);
      finished();
    });
  } catch (const std::system_error&) {
    finished();
    remove_stored_token(*store, origin);
  }
}

namespace {

TokenStore& process_tokens() {
  // Leaked on purpose: a sign-out on the tray thread may still run while statics are destroyed.
  static auto* instance = new TokenStore;
  return *instance;
}

}  // namespace

bool save_token(const std::string& token, const std::string& base_url) {
  return process_tokens().save_token(token, base_url);
}
std::optional<std::string> load_token(const std::string& base_url) {
  return process_tokens().load_token(base_url);
}
void clear_token(const std::string& base_url) { process_tokens().clear_token(base_url); }
void clear_token_in_background(const std::string& base_url) {
  process_tokens().clear_token_in_background(base_url);
}
void clear_all_tokens() { process_tokens().clear_all_tokens(); }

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
