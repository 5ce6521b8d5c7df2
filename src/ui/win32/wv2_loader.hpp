#pragma once
// Finds a WebView2 runtime and starts its environment, without Microsoft's SDK: our own
// loader (docs/windows.md, "Finding the runtime"). Windows builds only.

#include <windows.h>

#include <optional>
#include <string>

#include "ui/win32/wv2_abi.hpp"

namespace trelvo::wv2 {

// The runtime's kinds as EmbeddedBrowserWebView.dll takes them: an installed (Evergreen) one,
// or a fixed-version folder that the program or the administrator supplies.
inline constexpr int RUNTIME_KIND_INSTALLED = 0;
inline constexpr int RUNTIME_KIND_FIXED = 1;

// A runtime found: WebView2Loader.dll, or a runtime's EmbeddedBrowserWebView.dll.
// Its library stays loaded for the life of the process: the environment lives as long.
struct Runtime {
  std::wstring library;  // the path that was loaded, for the log
  CreateEnvironmentWithOptions loader_entry = nullptr;
  CreateEnvironmentInternal runtime_entry = nullptr;
  int runtime_kind = RUNTIME_KIND_INSTALLED;
};

// What the search found: a runtime, else, when one was there but too old, its version.
struct RuntimeSearch {
  std::optional<Runtime> runtime;
  std::optional<std::wstring> too_old_version;
};

// Under HKCU and HKLM (32-bit view): the Evergreen runtime's client state.
inline constexpr wchar_t CLIENT_STATE_KEY[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr wchar_t CLIENT_STATE_VALUE[] = L"EBWebView";
// Under HKLM and HKCU: the administrator's WebView2 policies, one key per policy, whose values
// are named after the program ("trelvo-desktop.exe", its application identity, or "*").
inline constexpr wchar_t POLICY_KEY[] = L"Software\\Policies\\Microsoft\\Edge\\WebView2";
inline constexpr wchar_t FOLDER_VARIABLE[] = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
inline constexpr wchar_t USER_DATA_VARIABLE[] = L"WEBVIEW2_USER_DATA_FOLDER";

// -1, 0, 1 as `a` is older, the same, newer; the dotted numbers compared one by one, a
// missing one counting 0. nullopt when either is not a version.
std::optional<int> compare_versions(const std::wstring& a, const std::wstring& b);

// In this order: WebView2Loader.dll in the program's own folder; a fixed-version folder named
// by FOLDER_VARIABLE or the BrowserExecutableFolder policy (then nothing else); the Evergreen
// runtime of the user, then of the machine. Each candidate is taken only with its library
// there and at least MINIMUM_RUNTIME_VERSION; what was refused on the way is logged.
RuntimeSearch find_runtime();

// Starts the environment's creation for the user data folder (replaced by USER_DATA_VARIABLE
// or the UserDataFolder policy when set); the handler is called later on this thread's message
// loop. A failure to start is the returned HRESULT.
HRESULT create_environment(const Runtime& runtime, const std::wstring& user_data_folder,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace trelvo::wv2
