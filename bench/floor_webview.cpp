// The floor of the program's window: a bare GTK 3 + WebKitGTK (4.1 API) window that shows one
// page with the same website-data set-up as the program (persistent data and cache
// directories, cookies in SQLite) and hides instead of closing. Nothing else.
//   floor_webview TITLE DATA_DIR URL

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

gboolean hide_instead_of_close(GtkWidget* window, GdkEvent*, gpointer) noexcept {
  gtk_widget_hide(window);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  std::string data = argv[2];
  std::string cache = data + "/cache";
  std::string cookies = data + "/cookies.sqlite";

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
  g_signal_connect(window, "delete-event", G_CALLBACK(hide_instead_of_close), nullptr);

  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                               cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[3]);
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
