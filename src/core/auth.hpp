#pragma once
// The API token in the desktop's secret store (memory for the run when the store fails), and
// the sign-in dialog that obtains it.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace trelvo::auth {

inline constexpr std::string_view SERVICE_NAME = "TrelvoDesktop";
inline constexpr std::string_view TOKEN_USERNAME = "api_token";

// A failure that the secret store reports (no service, locked, time-out, …).
class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One entry addressed by (SERVICE_NAME, TOKEN_USERNAME); each call is bounded in time.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual void store(const std::string& secret) = 0;         // throws SecretStoreError
  virtual std::optional<std::string> lookup() = 0;           // throws SecretStoreError
  virtual void remove() = 0;                                 // throws SecretStoreError
};

// libsecret (platform/linux/secret_store_libsecret.cpp) and Windows' Credential Manager
// (platform/windows/secret_store_credential_manager.cpp).
std::unique_ptr<SecretStore> make_libsecret_store();
std::unique_ptr<SecretStore> make_credential_manager_store();
// The running platform's (platform/<os>/native.cpp).
std::unique_ptr<SecretStore> make_native_secret_store();

// The token in one secret store, with the memory fallback of the run when the store fails.
// Shared by the main thread (account loop) and the tray thread (sign-out).
class TokenStore {
 public:
  // The native store (make_native_secret_store), made on first use.
  TokenStore();
  explicit TokenStore(std::unique_ptr<SecretStore> store);

  // Never let a secret-store failure reach the caller.
  void save_token(const std::string& token);
  std::optional<std::string> load_token();
  // Forgets the token and removes the store's entry; a removal that fails is logged as a warning.
  void clear_token();
  // The same, with the store's part on a thread of its own, which may wait for a prompt and logs
  // the outcome. Until it ends, reads answer no token, or the one saved meanwhile, whose write
  // follows the removal without holding up its caller.
  void clear_token_in_background();

  struct State;  // shared with the removal threads; defined beside them

 private:
  std::shared_ptr<State> state_;
};

// The process's TokenStore: the native store.
void save_token(const std::string& token);
std::optional<std::string> load_token();
void clear_token();
void clear_token_in_background();

struct LoginResult {
  std::string token;
  nlohmann::json user = nlohmann::json::object();
};

// "<platform name>-<host name>", cut to 255 code points.
std::string device_name();
// The same for a given platform name and host name.
std::string device_name_for(std::string_view system_name, std::string_view host_name);

// A small modal window that signs in with e-mail and password; main thread only.
class LoginDialog {
 public:
  explicit LoginDialog(std::string base_url);
  ~LoginDialog();
  LoginDialog(const LoginDialog&) = delete;
  LoginDialog& operator=(const LoginDialog&) = delete;

  // Blocks until signed in (the result) or cancelled (no value).
  std::optional<LoginResult> run();
  // Brings the open window forward: de-iconified, raised and focused. Nothing while none is
  // open. Any thread.
  void present();
  // Cancels the open window as its "İptal" would. Nothing while none is open. Any thread.
  void cancel();

 private:
  std::string base_url_;
  struct Open;
  std::shared_ptr<Open> open_;
};

}  // namespace trelvo::auth
