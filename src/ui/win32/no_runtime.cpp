#include "ui/win32/no_runtime.hpp"

#include <windows.h>

#include <atomic>
#include <thread>

#include "core/log.hpp"
#include "platform/windows/windows_text.hpp"

namespace trelvo::ui::win32 {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.webview"};

constexpr const char* MESSAGE =
    "Trelvo penceresi için \"Microsoft Edge WebView2 Runtime\" gerekiyor, ancak bu bilgisayarda "
    "bulunamadı.\n\n"
    "Microsoft'un sitesinden indirip kurabilirsiniz:\n"
    "https://developer.microsoft.com/microsoft-edge/webview2/\n\n"
    "Bildirimler çalışmaya devam ediyor; Trelvo şimdilik varsayılan tarayıcınızda açılacak.";

std::atomic<bool> shown{false};

}  // namespace

void report_missing_runtime() {
  _log.error("WebView2 çalışma ortamı bulunamadı; Trelvo penceresi açılamıyor, sayfalar "
             "varsayılan tarayıcıda açılacak.");
  if (shown.exchange(true)) return;
  std::thread([] {
    MessageBoxW(nullptr, windows::widen(MESSAGE).c_str(), NO_RUNTIME_TITLE,
                MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
  }).detach();
}

}  // namespace trelvo::ui::win32
