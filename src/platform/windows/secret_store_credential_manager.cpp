// The token's secret-store entries in the Windows Credential Manager: generic credentials of
// the current user.
//
// The pair (SERVICE_NAME, TOKEN_USERNAME) maps to the target name "api_token@TrelvoDesktop",
// the compound "<user>@<service>" form of Python keyring's Windows back-end, with "api_token"
// as the credential's user name. A token is bound to its origin by the target name, which
// carries it after a colon ("api_token@TrelvoDesktop:https://trelvo.example"); the plain name
// is an earlier version's entry, bound to none, which the next store replaces. The token is
// kept as UTF-16LE, as keyring and the system's own tools read a generic password.
//
// Credential Manager answers from the local machine, without a service that could hang, so
// the calls need no time bound of their own.

#include <windows.h>
#include <wincred.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/auth.hpp"
#include "platform/windows/windows_text.hpp"

namespace trelvo::auth {
namespace {

std::string unbound_target() { return std::string(TOKEN_USERNAME) + "@" + std::string(SERVICE_NAME); }

std::wstring target_name(const std::optional<std::string>& origin) {
  return windows::widen(origin ? unbound_target() + ":" + *origin : unbound_target());
}

struct CredentialFree {
  void operator()(CREDENTIALW* credential) const { CredFree(credential); }
};

[[noreturn]] void fail(const char* what, DWORD code) {
  std::string detail = windows::error_text(code);
  throw SecretStoreError(std::string(what) + " (hata " + std::to_string(code) +
                         (detail.empty() ? "" : ": " + detail) + ")");
}

void delete_target(const std::wstring& target) {
  if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
    DWORD code = GetLastError();
    if (code != ERROR_NOT_FOUND) fail("Kimlik bilgisi silinemedi", code);
  }
}

std::optional<std::string> read_target(const std::wstring& target) {
  CREDENTIALW* raw = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
    DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return std::nullopt;
    fail("Kimlik bilgisi okunamadı", code);
  }
  std::unique_ptr<CREDENTIALW, CredentialFree> credential(raw);
  const auto* units = reinterpret_cast<const wchar_t*>(credential->CredentialBlob);
  std::size_t count = credential->CredentialBlobSize / sizeof(wchar_t);
  return windows::narrow(std::wstring_view(units, count));
}

class CredentialManagerStore final : public SecretStore {
 public:
  void store(const std::string& secret, const std::string& origin) override {
    std::wstring target = target_name(origin);
    std::wstring user = windows::widen(TOKEN_USERNAME);
    std::wstring blob;
    try {
      blob = windows::widen(secret);
    } catch (const std::runtime_error&) {
      throw SecretStoreError("token UTF-8 değil, kimlik bilgisi olarak yazılamaz");
    }
    if (blob.size() * sizeof(wchar_t) > CRED_MAX_CREDENTIAL_BLOB_SIZE)
      throw SecretStoreError("Kimlik bilgisi yöneticisi için token çok uzun");
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    // Kept on this machine only: an API token does not roam with the profile.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!CredWriteW(&credential, 0)) fail("Kimlik bilgisi yazılamadı", GetLastError());
    delete_target(target_name(std::nullopt));
  }

  std::optional<std::string> lookup(const std::string& origin) override {
    if (auto bound = read_target(target_name(origin))) return bound;
    return read_target(target_name(std::nullopt));
  }

  void remove(const std::optional<std::string>& origin) override {
    if (origin) {
      delete_target(target_name(origin));
    } else {
      for (const auto& target : bound_targets()) delete_target(target);
    }
    delete_target(target_name(std::nullopt));
  }

 private:
  // The target names of every origin's entry.
  static std::vector<std::wstring> bound_targets() {
    std::wstring filter = target_name(std::nullopt) + L":*";
    DWORD count = 0;
    CREDENTIALW** raw = nullptr;
    if (!CredEnumerateW(filter.c_str(), 0, &count, &raw)) {
      DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return {};
      fail("Kimlik bilgileri listelenemedi", code);
    }
    std::unique_ptr<CREDENTIALW*, void (*)(CREDENTIALW**)> owned(
        raw, [](CREDENTIALW** list) { CredFree(list); });
    std::vector<std::wstring> targets;
    for (DWORD i = 0; i < count; ++i)
      if (raw[i]->Type == CRED_TYPE_GENERIC && raw[i]->TargetName)
        targets.emplace_back(raw[i]->TargetName);
    return targets;
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_credential_manager_store() {
  return std::make_unique<CredentialManagerStore>();
}

}  // namespace trelvo::auth
