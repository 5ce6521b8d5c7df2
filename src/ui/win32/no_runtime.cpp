#include "ui/win32/no_runtime.hpp"

#include <windows.h>

#include <atomic>

#include "core/log.hpp"
#include "core/platform.hpp"
#include "platform/windows/windows_text.hpp"
#include "ui/win32/wv2_abi.hpp"

namespace trelvo::ui::win32 {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.webview"};

constexpr const char* DOWNLOAD =
    "Microsoft'un sitesinden indirip kurabilirsiniz:\n"
    "https://developer.microsoft.com/microsoft-edge/webview2/\n\n"
    "Bildirimler çalışmaya devam ediyor; Trelvo şimdilik varsayılan tarayıcınızda açılacak.";

std::atomic<bool> shown{false};

}  // namespace

void report_missing_runtime(const std::optional<std::wstring>& too_old_version) {
  std::string reason = "bulunamadı";
  std::string message = "Trelvo penceresi için \"Microsoft Edge WebView2 Runtime\" gerekiyor, "
                        "ancak bu bilgisayarda bulunamadı.\n\n";
  if (too_old_version) {
    auto found = windows::narrow(*too_old_version);
    auto needed = windows::narrow(wv2::MINIMUM_RUNTIME_VERSION);
    reason = "çok eski (" + found + "; en az " + needed + " gerekiyor)";
    message = "Trelvo penceresi için \"Microsoft Edge WebView2 Runtime\" gerekiyor, ancak bu "
              "bilgisayardaki sürümü çok eski: " + found + " bulundu, en az " + needed +
              " gerekiyor.\n\nGüncel sürümü ";
  }
  message += DOWNLOAD;
  _log.error("WebView2 çalışma ortamı " + reason + "; Trelvo penceresi açılamıyor, sayfalar "
             "varsayılan tarayıcıda açılacak.");
  if (shown.exchange(true)) return;
  platform::start_detached([text = windows::widen(message)] {
    MessageBoxW(nullptr, text.c_str(), NO_RUNTIME_TITLE, MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
  });
}

}  // namespace trelvo::ui::win32
