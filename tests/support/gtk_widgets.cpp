#include "support/gtk_widgets.hpp"

namespace trelvo::test {
namespace {

struct Search {
  std::string_view name;
  GtkWidget* found = nullptr;
};

void visit(GtkWidget* widget, gpointer data) noexcept {
  auto* search = static_cast<Search*>(data);
  if (search->found) return;
  search->found = find_widget(widget, search->name);
}

}  // namespace

GtkWindow* find_toplevel(std::string_view name) {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = windows; item && !found; item = item->next) {
    auto* window = static_cast<GtkWindow*>(item->data);
    if (name == gtk_widget_get_name(GTK_WIDGET(window))) found = window;
  }
  g_list_free(windows);
  return found;
}

GtkWidget* find_widget(GtkWidget* root, std::string_view name) {
  if (!root) return nullptr;
  if (name == gtk_widget_get_name(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  Search search{name};
  gtk_container_forall(GTK_CONTAINER(root), visit, &search);
  return search.found;
}

}  // namespace trelvo::test
