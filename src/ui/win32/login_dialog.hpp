#pragma once
// The sign-in dialog on Windows: a modal Win32 dialog from a template built in memory, laid
// out in dialog units so that it scales with the system font and DPI. The request runs on a
// worker thread; its outcome comes back to the dialog's thread.

#include <filesystem>
#include <optional>
#include <string>

#include "core/auth.hpp"

namespace trelvo::ui::win32 {

inline constexpr const char* LOGIN_WINDOW_TITLE = "Trelvo - Giriş Yap";

// The ids of the dialog's controls (GetDlgItem).
inline constexpr int LOGIN_HEADING = 100;
inline constexpr int LOGIN_EMAIL_LABEL = 101;
inline constexpr int LOGIN_EMAIL = 102;
inline constexpr int LOGIN_PASSWORD_LABEL = 103;
inline constexpr int LOGIN_PASSWORD = 104;
inline constexpr int LOGIN_STATUS = 105;
inline constexpr int LOGIN_SIGN_IN = 1;  // IDOK: the default button
inline constexpr int LOGIN_CANCEL = 2;   // IDCANCEL

struct LoginDialogOptions {
  // The window's icon; empty means the asset "icon.ico".
  std::filesystem::path icon_path;
};

class LoginDialog {
 public:
  explicit LoginDialog(std::string base_url, LoginDialogOptions options = {});
  LoginDialog(const LoginDialog&) = delete;
  LoginDialog& operator=(const LoginDialog&) = delete;

  // Shows the dialog on the calling thread and blocks until signed in (the token and the user
  // object) or cancelled (no value).
  std::optional<auth::LoginResult> run();

 private:
  std::string base_url_;
  LoginDialogOptions options_;
};

}  // namespace trelvo::ui::win32
