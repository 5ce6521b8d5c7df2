// The Windows answers of the platform layer: wide-character system calls, their results as
// UTF-8 paths and texts.

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "core/config.hpp"
#include "core/platform.hpp"
#include "core/platform_backend.hpp"
#include "platform/windows/windows_text.hpp"

namespace trelvo::platform::backend {
namespace {

struct CoTaskMemDeleter {
  void operator()(wchar_t* text) const { CoTaskMemFree(text); }
};

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* raw = nullptr;
  HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  // The buffer is ours to free even when the call fails.
  std::unique_ptr<wchar_t, CoTaskMemDeleter> path(raw);
  if (FAILED(result) || !path || !*path) return std::nullopt;
  return std::filesystem::path(path.get());
}

std::optional<std::wstring> env(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  return value;
}

}  // namespace

std::string native_system_name() { return "Windows"; }

std::filesystem::path native_executable_path() {
  // The path may be longer than MAX_PATH; grow until it fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0)
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "Program dosyasının yolu alınamadı");
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path native_home_dir() {
  if (auto profile = env(L"USERPROFILE"); profile && !profile->empty())
    return std::filesystem::path(*profile);
  if (auto profile = known_folder(FOLDERID_Profile)) return *profile;
  throw std::system_error(ERROR_PATH_NOT_FOUND, std::system_category(), "Ev dizini bulunamadı");
}

std::string native_host_name() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  // The DNS host name, as the other platforms report it; the NetBIOS name is cut to 15.
  if (GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return windows::narrow(name);
  size = MAX_COMPUTERNAME_LENGTH + 1;
  if (GetComputerNameW(name, &size)) return windows::narrow(name);
  return {};
}

std::vector<std::string> native_arguments(int, char**) {
  // The narrow argv is in the ANSI code page and loses what it cannot hold; the wide command
  // line has every character.
  int count = 0;
  std::unique_ptr<wchar_t*, decltype(&LocalFree)> arguments(
      CommandLineToArgvW(GetCommandLineW(), &count), &LocalFree);
  std::vector<std::string> out;
  if (!arguments) return out;
  for (int i = 1; i < count; ++i) out.push_back(windows::narrow(arguments.get()[i]));
  return out;
}

std::tm local_time(std::time_t seconds) {
  std::tm parts{};
  localtime_s(&parts, &seconds);
  return parts;
}

std::FILE* open_append(const std::filesystem::path& path) {
  // Shared for delete too: another process's log rotation may rename the file while we hold it.
  HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_BINARY);
  if (descriptor < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(descriptor, "ab");
  if (!file) _close(descriptor);
  return file;
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return _wfopen(path.c_str(), windows::widen(mode).c_str());
}

void set_current_thread_name(const char* name) {
  // SetThreadDescription came with Windows 10 1607; looked up so older systems still start.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto function = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (!function) return;
  try {
    function(GetCurrentThread(), windows::widen(name).c_str());
  } catch (...) {
    // A name that is not UTF-8 stays unset.
  }
}

namespace {

// An exception that leaves the work ends the program, as it would on a std::thread.
DWORD WINAPI run_detached(void* parameter) noexcept {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(parameter));
  (*work)();
  return 0;
}

}  // namespace

void start_detached_thread(std::function<void()> work) {
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  HANDLE thread = CreateThread(nullptr, 0, run_detached, owned.get(), 0, nullptr);
  if (!thread)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "CreateThread");
  owned.release();  // the thread's own now
  CloseHandle(thread);
}

}  // namespace trelvo::platform::backend

namespace trelvo::platform {

const char* line_end() { return "\r\n"; }
const char* window_icon_file() { return "icon.ico"; }
bool uri_activation() { return true; }

}  // namespace trelvo::platform

namespace trelvo::config {

// %LOCALAPPDATA%: the known folder, else the environment, else below the home directory.
Directories native_directories() {
  if (auto known = platform::backend::known_folder(FOLDERID_LocalAppData))
    return windows_directories(*known);
  if (const char* value = std::getenv("LOCALAPPDATA"); value && *value)
    return windows_directories(std::filesystem::path(value));
  return windows_directories(platform::home_dir() / "AppData" / "Local");
}

}  // namespace trelvo::config
