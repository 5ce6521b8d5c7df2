#pragma once
// The program's GTK widgets found by the names it gives them (gtk_widget_set_name).

#include <gtk/gtk.h>

#include <string_view>

namespace trelvo::test {

// The first toplevel window of that name; nullptr when none is there.
GtkWindow* find_toplevel(std::string_view name);
// The first widget of that name below `root` (root included, internal children too); nullptr
// when none is there.
GtkWidget* find_widget(GtkWidget* root, std::string_view name);

}  // namespace trelvo::test
