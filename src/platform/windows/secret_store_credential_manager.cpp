// The token's secret-store entry in the Windows Credential Manager: one generic credential of
// the current user.
//
// The pair (SERVICE_NAME, TOKEN_USERNAME) maps to the target name "api_token@TrelvoDesktop",
// the compound "<user>@<service>" form of Python keyring's Windows back-end, with "api_token"
// as the credential's user name. The compound target names exactly one credential per pair,
// so another user name under the same service never shares or overwrites it. The token is
// kept as UTF-16LE, as keyring and the system's own tools read a generic password.
//
// Credential Manager answers from the local machine, without a service that could hang, so
// the calls need no time bound of their own.

#include <windows.h>
#include <wincred.h>

#include <memory>
#include <string>

#include "core/auth.hpp"
#include "platform/windows/windows_text.hpp"

namespace trelvo::auth {
namespace {

std::wstring target_name() {
  return windows::widen(std::string(TOKEN_USERNAME) + "@" + std::string(SERVICE_NAME));
}

struct CredentialFree {
  void operator()(CREDENTIALW* credential) const { CredFree(credential); }
};

[[noreturn]] void fail(const char* what, DWORD code) {
  std::string detail = windows::error_text(code);
  throw SecretStoreError(std::string(what) + " (hata " + std::to_string(code) +
                         (detail.empty() ? "" : ": " + detail) + ")");
}

class CredentialManagerStore final : public SecretStore {
 public:
  void store(const std::string& secret) override {
    std::wstring target = target_name();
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
  }

  std::optional<std::string> lookup() override {
    CREDENTIALW* raw = nullptr;
    if (!CredReadW(target_name().c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
      DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return std::nullopt;
      fail("Kimlik bilgisi okunamadı", code);
    }
    std::unique_ptr<CREDENTIALW, CredentialFree> credential(raw);
    const auto* units = reinterpret_cast<const wchar_t*>(credential->CredentialBlob);
    std::size_t count = credential->CredentialBlobSize / sizeof(wchar_t);
    return windows::narrow(std::wstring_view(units, count));
  }

  void remove() override {
    if (!CredDeleteW(target_name().c_str(), CRED_TYPE_GENERIC, 0)) {
      DWORD code = GetLastError();
      if (code != ERROR_NOT_FOUND) fail("Kimlik bilgisi silinemedi", code);
    }
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_credential_manager_store() {
  return std::make_unique<CredentialManagerStore>();
}

}  // namespace trelvo::auth
