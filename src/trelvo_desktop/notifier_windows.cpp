// The Windows calls of the notifier: the application identity through shell32, the registry
// value of the scheme's open command, and the toast component.

#include <windows.h>

#include <stdexcept>
#include <string>

#include "trelvo_desktop/notifier_backend.hpp"

namespace trelvo::notifier::backend {
namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                 static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) throw std::runtime_error("Metin UTF-16'ya çevrilemedi");
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), size);
  return wide;
}

class RegistryKey {
 public:
  RegistryKey(HKEY root, const std::wstring& path, REGSAM access) {
    LONG status = RegOpenKeyExW(root, path.c_str(), 0, access, &key_);
    if (status != ERROR_SUCCESS)
      throw std::runtime_error("Kayıt defteri anahtarı açılamadı (hata " +
                               std::to_string(status) + ")");
  }
  ~RegistryKey() { RegCloseKey(key_); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY get() const { return key_; }

 private:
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

}  // namespace

// The toast component is not part of this build yet; until it is, toasts and the scheme
// registration report it as not installed.
bool toast_available() { return false; }

void show_toast(const WindowsToast&) {
  throw std::runtime_error(std::string(TOAST_COMPONENT) + " kurulu değil");
}

std::string register_protocol(std::string_view, const std::filesystem::path&) {
  throw std::runtime_error(std::string(TOAST_COMPONENT) + " kurulu değil");
}

void set_default_value(std::string_view key_path, std::string_view value) {
  RegistryKey key(HKEY_CURRENT_USER, widen(key_path), KEY_SET_VALUE);
  std::wstring data = widen(value);
  LONG status = RegSetValueExW(key.get(), nullptr, 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(data.c_str()),
                               static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS)
    throw std::runtime_error("Kayıt defteri değeri yazılamadı (hata " + std::to_string(status) +
                             ")");
}

void set_app_user_model_id(std::string_view app_id) {
  using SetAppId = HRESULT(WINAPI*)(PCWSTR);
  Library shell32(L"shell32.dll");
  auto function = reinterpret_cast<SetAppId>(
      reinterpret_cast<void*>(GetProcAddress(shell32.get(), "SetCurrentProcessExplicitAppUserModelID")));
  if (!function)
    throw std::runtime_error("SetCurrentProcessExplicitAppUserModelID bulunamadı");
  // The returned status is not examined: the toasts show the outcome.
  function(widen(app_id).c_str());
}

}  // namespace trelvo::notifier::backend
