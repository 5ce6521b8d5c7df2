#pragma once
// What the program says when no WebView2 runtime is found. Windows builds only.

#include <optional>
#include <string>

namespace trelvo::ui::win32 {

// The title of the message box, by which it can be found.
inline constexpr wchar_t NO_RUNTIME_TITLE[] = L"Trelvo - WebView2 gerekli";

// Logs the ERROR each time; the first call of the process also shows the message box, on a
// thread of its own, so that the tray and the polls go on while it is open. With the version of
// a runtime that was found but is too old, both say so and name the version needed.
void report_missing_runtime(const std::optional<std::wstring>& too_old_version = std::nullopt);

}  // namespace trelvo::ui::win32
