#include "ui/win32/wv2_loader.hpp"

#include <cwctype>
#include <vector>

#include "core/log.hpp"
#include "platform/windows/windows_text.hpp"

namespace trelvo::wv2 {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.webview"};

constexpr wchar_t LOADER_LIBRARY[] = L"WebView2Loader.dll";
constexpr wchar_t RUNTIME_LIBRARY[] = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";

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

std::optional<Runtime> loader_beside_or_on_path() {
  // The default search order: the program's folder first, then the path.
  HMODULE module = LoadLibraryExW(LOADER_LIBRARY, nullptr, 0);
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
  return Runtime{path, create, nullptr};
}

std::optional<std::wstring> client_state(HKEY root, REGSAM view) {
  wchar_t value[MAX_PATH * 2] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(root, CLIENT_STATE_KEY, CLIENT_STATE_VALUE, RRF_RT_REG_SZ | view, nullptr,
                   value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring folder(value);
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  if (folder.empty()) return std::nullopt;
  return folder;
}

std::optional<Runtime> evergreen_runtime() {
  std::optional<std::wstring> folder = client_state(HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY);
  if (!folder) folder = client_state(HKEY_CURRENT_USER, 0);
  if (!folder) return std::nullopt;
  auto slash = folder->find_last_of(L"\\/");
  auto version = slash == std::wstring::npos ? *folder : folder->substr(slash + 1);
  auto order = compare_versions(version, MINIMUM_RUNTIME_VERSION);
  if (!order || *order < 0) {
    _log.warning("WebView2 çalışma ortamının sürümü (" + windows::narrow(version) +
                 ") desteklenmiyor; en az " + windows::narrow(MINIMUM_RUNTIME_VERSION) +
                 " gerekiyor.");
    return std::nullopt;
  }
  auto library = *folder + L"\\" + RUNTIME_LIBRARY;
  HMODULE module = LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    _log.warning("WebView2 çalışma ortamı yüklenemedi (" + windows::narrow(library) +
                 "): " + windows::error_text(GetLastError()));
    return std::nullopt;
  }
  auto create = entry<CreateEnvironmentInternal>(module, "CreateWebViewEnvironmentWithOptionsInternal");
  if (!create) {
    _log.warning("WebView2 çalışma ortamında CreateWebViewEnvironmentWithOptionsInternal yok (" +
                 windows::narrow(library) + ").");
    FreeLibrary(module);
    return std::nullopt;
  }
  return Runtime{library, nullptr, create};
}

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

std::optional<Runtime> find_runtime() {
  if (auto runtime = loader_beside_or_on_path()) return runtime;
  return evergreen_runtime();
}

HRESULT create_environment(const Runtime& runtime, const std::wstring& user_data_folder,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  const wchar_t* folder = user_data_folder.empty() ? nullptr : user_data_folder.c_str();
  if (runtime.loader_entry) return runtime.loader_entry(nullptr, folder, nullptr, handler);
  return runtime.runtime_entry(true, 0, folder, nullptr, handler);
}

}  // namespace trelvo::wv2
