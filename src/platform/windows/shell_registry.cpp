// The shell integration's Windows calls: the application identity through shell32, the per-user
// registration of the "Trelvo" URI scheme and the registry value of its open command (the
// toasts themselves: toast_component.cpp).
//
// The scheme registration is our own small layer in place of the toast component's: it writes
// the per-user class key by Windows' convention for URI schemes (a default value naming it,
// an empty "URL Protocol" value, shell\open\command), after removing an earlier registration
// whole so that nothing of an older layout stays behind.

#include <windows.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/activation_uri.hpp"
#include "core/notifier.hpp"
#include "core/shell_integration.hpp"
#include "platform/windows/shell_registry.hpp"
#include "platform/windows/windows_text.hpp"

namespace trelvo::notifier {
namespace {

using windows::widen;

[[noreturn]] void fail(const std::string& what, LONG status) {
  std::string detail = windows::error_text(static_cast<DWORD>(status));
  throw std::runtime_error(what + " (hata " + std::to_string(status) +
                           (detail.empty() ? "" : ": " + detail) + ")");
}

class RegistryKey {
 public:
  // Opens an existing key; a missing key throws like any other failure.
  static RegistryKey open(const std::wstring& path, REGSAM access) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, access, &key);
    if (status != ERROR_SUCCESS) fail("Kayıt defteri anahtarı açılamadı", status);
    return RegistryKey(key);
  }
  // Opens the key, creating it and its missing parents.
  static RegistryKey create(const std::wstring& path) {
    HKEY key = nullptr;
    LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) fail("Kayıt defteri anahtarı oluşturulamadı", status);
    return RegistryKey(key);
  }
  ~RegistryKey() {
    if (key_) RegCloseKey(key_);
  }
  RegistryKey(RegistryKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  RegistryKey& operator=(RegistryKey&&) = delete;

  // A null name sets the key's default value.
  void set_string(const wchar_t* name, const std::wstring& data) const {
    LONG status = RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                 static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) fail("Kayıt defteri değeri yazılamadı", status);
  }

 private:
  explicit RegistryKey(HKEY key) : key_(key) {}
  HKEY key_ = nullptr;
};

class Library {
 public:
  explicit Library(const wchar_t* name) : module_(LoadLibraryW(name)) {
    if (!module_) throw std::runtime_error("shell32.dll yüklenemedi");
  }
  ~Library() { FreeLibrary(module_); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

class RegistryShell : public ShellBackend {
 public:
  RegistryShell(std::string classes_root, std::unique_ptr<ToastComponent> toasts)
      : classes_root_(std::move(classes_root)), toasts_(std::move(toasts)) {}

  std::string register_protocol(std::string_view app_id,
                                const std::filesystem::path& executable) override;
  void set_default_value(std::string_view key_path, std::string_view value) override;
  void set_app_user_model_id(std::string_view app_id) override;
  bool toast_available() override { return toasts_->available(); }

 private:
  std::string classes_root_;
  std::unique_ptr<ToastComponent> toasts_;
};

std::string RegistryShell::register_protocol(std::string_view app_id,
                                             const std::filesystem::path& executable) {
  std::string scheme = format_app_id(app_id);
  std::string scheme_key = classes_root_ + "\\" + scheme;
  std::wstring key_path = widen(scheme_key);
  LONG status = RegDeleteTreeW(HKEY_CURRENT_USER, key_path.c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    fail("Önceki protokol kaydı silinemedi", status);

  std::wstring exe = executable.wstring();
  RegistryKey::create(key_path).set_string(nullptr, widen("URL:" + scheme));
  RegistryKey::create(key_path).set_string(L"URL Protocol", L"");
  RegistryKey::create(key_path + L"\\DefaultIcon").set_string(nullptr, L"\"" + exe + L"\",0");
  RegistryKey::create(key_path + L"\\shell\\open\\command")
      .set_string(nullptr, widen(windows_open_command(executable)));
  return scheme_key;
}

void RegistryShell::set_default_value(std::string_view key_path, std::string_view value) {
  RegistryKey::open(widen(key_path), KEY_SET_VALUE).set_string(nullptr, widen(value));
}

void RegistryShell::set_app_user_model_id(std::string_view app_id) {
  using SetAppId = HRESULT(WINAPI*)(PCWSTR);
  Library shell32(L"shell32.dll");
  auto function = reinterpret_cast<SetAppId>(reinterpret_cast<void*>(
      GetProcAddress(shell32.get(), "SetCurrentProcessExplicitAppUserModelID")));
  if (!function) throw std::runtime_error("SetCurrentProcessExplicitAppUserModelID bulunamadı");
  // The returned status is not examined: the toasts show the outcome.
  function(widen(app_id).c_str());
}

}  // namespace

std::unique_ptr<ShellBackend> make_registry_shell(std::string classes_root) {
  return make_registry_shell(std::move(classes_root), make_toast_component());
}

std::unique_ptr<ShellBackend> make_registry_shell(std::string classes_root,
                                                  std::unique_ptr<ToastComponent> toasts) {
  return std::make_unique<RegistryShell>(std::move(classes_root), std::move(toasts));
}

}  // namespace trelvo::notifier
