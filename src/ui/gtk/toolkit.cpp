#include <gtk/gtk.h>

#include <thread>

#include "core/toolkit.hpp"
#include "platform/linux/glib_ptr.hpp"

namespace trelvo::gui {

bool initialize() {
  // Desktops match the running window to its launcher and icon by this name (WM class).
  g_set_prgname("trelvo-desktop");
  gdk_set_program_class("trelvo-desktop");
  g_set_application_name("Trelvo");
  return gtk_init_check(nullptr, nullptr) == TRUE;
}

bool wait_dispatching(const Event& event, std::chrono::milliseconds limit) {
  glib::GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  bool done = false;
  std::thread waiter([&] {
    done = event.wait_for(limit);
    // Dispatched by the loop below once it runs, so the quit cannot come before it.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) noexcept -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop.get()), [](gpointer data) noexcept {
          g_main_loop_unref(static_cast<GMainLoop*>(data));
        });
  });
  g_main_loop_run(loop.get());
  waiter.join();
  return done;
}

}  // namespace trelvo::gui
