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

// The entries addressed by (SERVICE_NAME, TOKEN_USERNAME), each bound to the service origin
// ("https://host[:port]") it was issued for; each call is bounded in time. An entry bound to no
// origin (an earlier version's, or another client's with the two attributes alone) counts as
// bound to every one until the next store binds it.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Each throws SecretStoreError.
  // Writes the origin's entry, replacing the earlier one of that origin and any unbound one.
  virtual void store(const std::string& secret, const std::string& origin) = 0;
  // The origin's entry, else an unbound one.
  virtual std::optional<std::string> lookup(const std::string& origin) = 0;
  // The origin's entries and the unbound ones; with no origin, every entry of the program.
  virtual void remove(const std::optional<std::string>& origin) = 0;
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

  // Never let a secret-store failure reach the caller. `base_url` is the service address whose
  // origin the token belongs to; a token of another origin is neither given nor removed.
  // False when only memory holds it, for this run (one queued behind a removal counts as held).
  bool save_token(const std::string& token, const std::string& base_url);
  std::optional<std::string> load_token(const std::string& base_url);
  // Forgets the token and removes the store's entry; a removal that fails is logged as a warning.
  void clear_token(const std::string& base_url);
  // The same, with the store's part on a thread of its own, which may wait for a prompt and logs
  // the outcome. Until it ends, reads answer no token, or the one saved meanwhile, whose write
  // follows the removal without holding up its caller.
  void clear_token_in_background(const std::string& base_url);
  // Removes the program's entries of every origin.
  void clear_all_tokens();

  struct State;  // shared with the removal threads; defined beside them

 private:
  std::shared_ptr<State> state_;
};

// The process's TokenStore: the native store.
bool save_token(const std::string& token, const std::string& base_url);
std::optional<std::string> load_token(const std::string& base_url);
void clear_token(const std::string& base_url);
void clear_token_in_background(const std::string& base_url);
void clear_all_tokens();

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
