// The core's sign-in dialog on Windows: the Win32 dialog, with a second start bringing it forward
// or cancelling it from another thread.

#include <windows.h>

#include <mutex>
#include <utility>

#include "core/auth.hpp"
#include "platform/windows/windows_text.hpp"
#include "ui/win32/login_dialog.hpp"

namespace trelvo::auth {
namespace {

// Guards every LoginDialog's open_, read from the instance channel's thread.
std::mutex open_mutex;

struct Search {
  std::wstring title;
  HWND found = nullptr;
};

BOOL CALLBACK match_dialog(HWND window, LPARAM data) noexcept {
  auto* search = reinterpret_cast<Search*>(data);
  wchar_t class_name[16] = {};
  wchar_t title[128] = {};
  GetClassNameW(window, class_name, 16);
  GetWindowTextW(window, title, 128);
  if (std::wstring_view(class_name) == L"#32770" && search->title == title) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

// The thread whose modal loop runs the dialog; its window is found among that thread's own.
struct LoginDialog::Open {
  DWORD thread = GetCurrentThreadId();

  HWND window() const {
    Search search{windows::widen(ui::win32::LOGIN_WINDOW_TITLE)};
    EnumThreadWindows(thread, match_dialog, reinterpret_cast<LPARAM>(&search));
    return search.found;
  }
};

LoginDialog::LoginDialog(std::string base_url) : base_url_(std::move(base_url)) {}
LoginDialog::~LoginDialog() = default;

std::optional<LoginResult> LoginDialog::run() {
  {
    std::lock_guard lock(open_mutex);
    open_ = std::make_shared<Open>();
  }
  auto result = ui::win32::LoginDialog(base_url_).run();
  std::lock_guard lock(open_mutex);
  open_.reset();
  return result;
}

void LoginDialog::present() {
  std::shared_ptr<Open> open;
  {
    std::lock_guard lock(open_mutex);
    open = open_;
  }
  if (!open) return;
  if (HWND window = open->window()) {
    if (IsIconic(window)) ShowWindowAsync(window, SW_RESTORE);
    SetForegroundWindow(window);
  }
}

void LoginDialog::cancel() {
  std::shared_ptr<Open> open;
  {
    std::lock_guard lock(open_mutex);
    open = open_;
  }
  if (!open) return;
  // As "İptal" does: the dialog's own procedure ends it on its thread.
  if (HWND window = open->window()) PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
}

}  // namespace trelvo::auth
