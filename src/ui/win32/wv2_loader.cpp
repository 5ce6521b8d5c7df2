#include "ui/win32/wv2_loader.hpp"

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <vector>

#include "core/activation_uri.hpp"
#include "core/log.hpp"
#include "platform/windows/windows_text.hpp"

namespace trelvo::wv2 {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.webview"};

constexpr wchar_t LOADER_LIBRARY[] = L"WebView2Loader.dll";
constexpr wchar_t RUNTIME_LIBRARY[] = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
// A runtime's libraries come from its own folder, and what they need from System32 only.
constexpr DWORD RUNTIME_SEARCH = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

using windows::narrow;

template <typename Function>
Function entry(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::optional<std::vector<unsigned long>> version_numbers(const std::wstring& text) {
  std::vector<unsigned long> numbers;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto dot = text.find(L'.', at);
    auto part = text.substr(at, dot == std::wstring::npos ? std::wstring::npos : dot - at);
    if (part.empty() || part.size() > 9) return std::nullopt;
    for (wchar_t c : part)
      if (!std::iswdigit(c)) return std::nullopt;
    numbers.push_back(std::stoul(part));
    if (dot == std::wstring::npos) break;
    at = dot + 1;
  }
  return numbers;
}

std::filesystem::path program_path() {
  std::wstring path(MAX_PATH * 2, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return path;
}

std::wstring without_trailing_slashes(std::wstring folder) {
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return folder;
}

// A folder as an administrator writes it: with %VARIABLES%, and relative to the program.
std::wstring resolved_folder(const std::wstring& text) {
  std::wstring expanded(32768, L'\0');
  DWORD length = ExpandEnvironmentStringsW(text.c_str(), expanded.data(),
                                           static_cast<DWORD>(expanded.size()));
  expanded = length == 0 ? text : std::wstring(expanded.c_str());
  std::filesystem::path folder(without_trailing_slashes(expanded));
  if (folder.is_relative()) folder = program_path().parent_path() / folder;
  return folder.lexically_normal().wstring();
}

std::optional<std::wstring> registry_text(HKEY root, const std::wstring& key, const wchar_t* name,
                                          DWORD flags = 0) {
  std::wstring value(MAX_PATH * 2, L'\0');
  DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND |
                                                flags,
                   nullptr, value.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  value = value.c_str();
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::wstring> environment_text(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (length == 0 || length >= value.size()) return std::nullopt;
  value.resize(length);
  return value;
}

// The variable first, then the policy of the machine, then the user's; a policy's value is
// looked for under the program's file name, its application identity, then "*".
std::optional<std::wstring> overridden_folder(const wchar_t* variable, const wchar_t* policy) {
  if (auto value = environment_text(variable)) return resolved_folder(*value);
  std::wstring key = std::wstring(POLICY_KEY) + L"\\" + policy;
  std::wstring file_name = program_path().filename().wstring();
  std::wstring app_id = windows::widen(std::string(notifier::APP_DISPLAY_NAME));
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
    for (const std::wstring& name : {file_name, app_id, std::wstring(L"*")})
      if (!name.empty())
        if (auto value = registry_text(root, key, name.c_str())) return resolved_folder(*value);
  return std::nullopt;
}

std::optional<std::wstring> file_version(const std::wstring& path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return std::nullopt;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info)
    return std::nullopt;
  return std::to_wstring(HIWORD(info->dwFileVersionMS)) + L"." +
         std::to_wstring(LOWORD(info->dwFileVersionMS)) + L"." +
         std::to_wstring(HIWORD(info->dwFileVersionLS)) + L"." +
         std::to_wstring(LOWORD(info->dwFileVersionLS));
}

// The search so far: what was too old is kept for the user's message.
struct Search {
  RuntimeSearch result;

  bool recent_enough(const std::wstring& version, const std::wstring& where) {
    auto order = compare_versions(version, MINIMUM_RUNTIME_VERSION);
    if (order && *order >= 0) return true;
    _log.warning("WebView2 çalışma ortamının sürümü (" + narrow(version) + ") desteklenmiyor; en az " +
                 narrow(MINIMUM_RUNTIME_VERSION) + " gerekiyor (" + narrow(where) + ").");
    if (order) result.too_old_version = version;
    return false;
  }

  // The runtime's library in `folder`, when it is there and loads.
  std::optional<Runtime> load(const std::wstring& folder, int kind) {
    auto library = folder + L"\\" + RUNTIME_LIBRARY;
    if (GetFileAttributesW(library.c_str()) == INVALID_FILE_ATTRIBUTES) {
      _log.warning("WebView2 çalışma ortamının kitaplığı yok: " + narrow(library));
      return std::nullopt;
    }
    HMODULE module = LoadLibraryExW(library.c_str(), nullptr, RUNTIME_SEARCH);
    if (!module) {
      _log.warning("WebView2 çalışma ortamı yüklenemedi (" + narrow(library) +
                   "): " + windows::error_text(GetLastError()));
      return std::nullopt;
    }
    auto create = entry<CreateEnvironmentInternal>(module, "CreateWebViewEnvironmentWithOptionsInternal");
    if (!create) {
      _log.warning("WebView2 çalışma ortamında CreateWebViewEnvironmentWithOptionsInternal yok (" +
                   narrow(library) + ").");
      FreeLibrary(module);
      return std::nullopt;
    }
    return Runtime{library, nullptr, create, kind};
  }

  std::optional<Runtime> loader_beside_program() {
    HMODULE module = LoadLibraryExW(LOADER_LIBRARY, nullptr,
                                    LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                        LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return std::nullopt;
    auto create = entry<CreateEnvironmentWithOptions>(module, "CreateCoreWebView2EnvironmentWithOptions");
    if (!create) {
      _log.warning("WebView2Loader.dll içinde CreateCoreWebView2EnvironmentWithOptions yok; "
                   "kurulu çalışma ortamı aranıyor.");
      FreeLibrary(module);
      return std::nullopt;
    }
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    return Runtime{path, create, nullptr, RUNTIME_KIND_INSTALLED};
  }

  std::optional<Runtime> fixed_version(const std::wstring& folder) {
    // As the public loader refuses it: a browser's own folder is not a runtime.
    std::wstring lower = folder;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::towlower);
    if (lower.find(L"\\edge\\application\\") != std::wstring::npos) {
      _log.warning("Sabit sürüm WebView2 klasörü bir Edge tarayıcısının klasörü, kullanılmıyor: " +
                   narrow(folder));
      return std::nullopt;
    }
    auto library = folder + L"\\" + RUNTIME_LIBRARY;
    if (auto version = file_version(library); version && !recent_enough(*version, library))
      return std::nullopt;
    return load(folder, RUNTIME_KIND_FIXED);
  }

  std::optional<Runtime> installed(HKEY root, DWORD view) {
    auto value = registry_text(root, CLIENT_STATE_KEY, CLIENT_STATE_VALUE, view);
    if (!value) return std::nullopt;
    auto folder = without_trailing_slashes(*value);
    if (folder.empty()) return std::nullopt;
    auto slash = folder.find_last_of(L"\\/");
    auto version = slash == std::wstring::npos ? folder : folder.substr(slash + 1);
    if (!recent_enough(version, folder)) return std::nullopt;
    return load(folder, RUNTIME_KIND_INSTALLED);
  }
};

}  // namespace

std::optional<int> compare_versions(const std::wstring& a, const std::wstring& b) {
  auto left = version_numbers(a);
  auto right = version_numbers(b);
  if (!left || !right) return std::nullopt;
  for (std::size_t i = 0; i < std::max(left->size(), right->size()); ++i) {
    unsigned long x = i < left->size() ? (*left)[i] : 0;
    unsigned long y = i < right->size() ? (*right)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

RuntimeSearch find_runtime() {
  Search search;
  auto found = search.loader_beside_program();
  if (!found) {
    if (auto folder = overridden_folder(FOLDER_VARIABLE, L"BrowserExecutableFolder")) {
      // Chosen by the user or the administrator: no other runtime in its place.
      _log.info("Sabit sürüm WebView2 klasörü isteniyor: " + narrow(*folder));
      found = search.fixed_version(*folder);
    } else {
      found = search.installed(HKEY_CURRENT_USER, 0);
      if (!found) found = search.installed(HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY);
    }
  }
  if (found) search.result.too_old_version.reset();
  search.result.runtime = std::move(found);
  return search.result;
}

HRESULT create_environment(const Runtime& runtime, const std::wstring& user_data_folder,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  std::wstring chosen = user_data_folder;
  // WebView2Loader.dll reads the same settings itself.
  if (runtime.runtime_entry)
    if (auto folder = overridden_folder(USER_DATA_VARIABLE, L"UserDataFolder")) chosen = *folder;
  const wchar_t* folder = chosen.empty() ? nullptr : chosen.c_str();
  if (runtime.loader_entry) return runtime.loader_entry(nullptr, folder, nullptr, handler);
  return runtime.runtime_entry(true, runtime.runtime_kind, folder, nullptr, handler);
}

}  // namespace trelvo::wv2
