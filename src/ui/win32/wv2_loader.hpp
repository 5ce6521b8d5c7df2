#pragma once
// Finds a WebView2 runtime and starts its environment, without Microsoft's SDK: our own
// loader (docs/windows.md, "Finding the runtime"). Windows builds only.

#include <windows.h>

#include <optional>
#include <string>

#include "ui/win32/wv2_abi.hpp"

namespace trelvo::wv2 {

// A runtime found: WebView2Loader.dll, or the Evergreen runtime's EmbeddedBrowserWebView.dll.
// Its library stays loaded for the life of the process: the environment lives as long.
struct Runtime {
  std::wstring library;  // the path that was loaded, for the log
  CreateEnvironmentWithOptions loader_entry = nullptr;
  CreateEnvironmentInternal runtime_entry = nullptr;
};

// Under HKLM (32-bit view) and HKCU: the Evergreen runtime's client state.
inline constexpr wchar_t CLIENT_STATE_KEY[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr wchar_t CLIENT_STATE_VALUE[] = L"EBWebView";

// -1, 0, 1 as `a` is older, the same, newer; the dotted numbers compared one by one, a
// missing one counting 0. nullopt when either is not a version.
std::optional<int> compare_versions(const std::wstring& a, const std::wstring& b);

// WebView2Loader.dll beside the program or on the path, else the Evergreen runtime of the
// registry when it is at least MINIMUM_RUNTIME_VERSION. nullopt when there is none; what was
// refused on the way is logged.
std::optional<Runtime> find_runtime();

// Starts the environment's creation for the user data folder; the handler is called later on
// this thread's message loop. A failure to start is the returned HRESULT.
HRESULT create_environment(const Runtime& runtime, const std::wstring& user_data_folder,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace trelvo::wv2
