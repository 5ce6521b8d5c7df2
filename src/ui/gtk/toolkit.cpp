#include <gtk/gtk.h>

#include "core/gui.hpp"

namespace trelvo::gui {

bool initialize() {
  // Desktops match the running window to its launcher and icon by this name (WM class).
  g_set_prgname("trelvo-desktop");
  gdk_set_program_class("trelvo-desktop");
  g_set_application_name("Trelvo");
  return gtk_init_check(nullptr, nullptr) == TRUE;
}

}  // namespace trelvo::gui
