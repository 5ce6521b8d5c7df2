#pragma once
// The program's icon on its GTK windows.

#include <gtk/gtk.h>

#include <filesystem>

namespace trelvo::auth {

// Gives the window the program's icon from "icon.png" in the assets directory; nothing when the
// file is missing, a warning when it cannot be read.
void apply_window_icon(GtkWindow* window);
// The same with a chosen icon file.
void apply_window_icon_from(GtkWindow* window, const std::filesystem::path& icon);

}  // namespace trelvo::auth
