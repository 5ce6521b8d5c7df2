// The run-key value "TrelvoDesktop" under HKEY_CURRENT_USER.

#include <windows.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/autostart.hpp"

namespace trelvo::autostart {
namespace {

constexpr const wchar_t* WINDOWS_RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* VALUE_NAME = L"TrelvoDesktop";

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                 static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) throw std::runtime_error("Komut UTF-16'ya çevrilemedi");
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), size);
  return wide;
}

[[noreturn]] void fail(const char* what, LONG status) {
  throw std::runtime_error(std::string(what) + " (hata " + std::to_string(status) + ")");
}

// The run key when it exists; missing() tells the absent key apart from other failures.
class RunKey {
 public:
  explicit RunKey(REGSAM access) {
    status_ = RegOpenKeyExW(HKEY_CURRENT_USER, WINDOWS_RUN_KEY, 0, access, &key_);
    if (status_ != ERROR_SUCCESS && status_ != ERROR_FILE_NOT_FOUND)
      fail("Çalıştırma anahtarı açılamadı", status_);
  }
  ~RunKey() {
    if (status_ == ERROR_SUCCESS) RegCloseKey(key_);
  }
  RunKey(const RunKey&) = delete;
  RunKey& operator=(const RunKey&) = delete;

  bool missing() const { return status_ == ERROR_FILE_NOT_FOUND; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
  LONG status_ = ERROR_SUCCESS;
};

bool run_value_exists() {
  RunKey key(KEY_QUERY_VALUE);
  if (key.missing()) return false;
  LONG status = RegQueryValueExW(key.get(), VALUE_NAME, nullptr, nullptr, nullptr, nullptr);
  if (status == ERROR_SUCCESS) return true;
  if (status == ERROR_FILE_NOT_FOUND) return false;
  fail("Çalıştırma değeri okunamadı", status);
}

void set_run_value(const std::string& command) {
  RunKey key(KEY_SET_VALUE);
  if (key.missing()) fail("Çalıştırma anahtarı yok", ERROR_FILE_NOT_FOUND);
  std::wstring data = widen(command);
  LONG status = RegSetValueExW(key.get(), VALUE_NAME, 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(data.c_str()),
                               static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) fail("Çalıştırma değeri yazılamadı", status);
}

void delete_run_value() {
  RunKey key(KEY_SET_VALUE);
  if (key.missing()) return;
  LONG status = RegDeleteValueW(key.get(), VALUE_NAME);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    fail("Çalıştırma değeri silinemedi", status);
}

class RunKeyEntry : public Backend {
 public:
  bool exists() override { return run_value_exists(); }
  void write(const std::vector<std::string>& command) override {
    set_run_value(windows_run_command(command));
  }
  void remove() override { delete_run_value(); }
};

}  // namespace

std::unique_ptr<Backend> make_run_key_autostart() { return std::make_unique<RunKeyEntry>(); }

}  // namespace trelvo::autostart
