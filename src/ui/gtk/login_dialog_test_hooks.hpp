#pragma once
// The sign-in dialog's widgets and helpers, for tests that drive the dialog in the process.

#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/auth.hpp"

namespace trelvo::auth {

// Valid only while the window lives, that is until the driver's sign-in succeeds or it closes
// the window.
struct LoginDialog::Widgets {
  GtkWindow* window = nullptr;
  GtkWidget* frame = nullptr;
  GtkLabel* heading = nullptr;
  GtkLabel* email_label = nullptr;
  GtkEntry* email = nullptr;
  GtkLabel* password_label = nullptr;
  GtkEntry* password = nullptr;
  GtkLabel* status = nullptr;
  GtkWidget* button_row = nullptr;
  GtkWidget* login_button = nullptr;
  GtkWidget* cancel_button = nullptr;
};

// Gives the window the program's icon from "icon.png" in the assets directory.
void apply_window_icon(GtkWindow* window);
// The same with a chosen icon file.
void apply_window_icon_from(GtkWindow* window, const std::filesystem::path& icon);

// The text without its leading and trailing white space (Unicode's and ASCII's).
std::string strip_white_space(std::string_view text);

}  // namespace trelvo::auth
