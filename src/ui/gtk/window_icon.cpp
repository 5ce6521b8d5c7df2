#include "ui/gtk/window_icon.hpp"

#include <stdexcept>
#include <string>
#include <system_error>

#include "core/log.hpp"
#include "core/resources.hpp"

namespace trelvo::auth {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.auth"};

}  // namespace

void apply_window_icon(GtkWindow* window) {
  apply_window_icon_from(window, resources::asset_path("icon.png"));
}

void apply_window_icon_from(GtkWindow* window, const std::filesystem::path& icon) {
  std::error_code ignored;
  if (!std::filesystem::exists(icon, ignored)) return;
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(icon.c_str(), &error);
  if (!image) {
    std::string reason = error ? error->message : "bilinmeyen hata";
    if (error) g_error_free(error);
    _log.warning("Pencere ikonu (" + icon.string() + ") ayarlanamadı.",
                 std::make_exception_ptr(std::runtime_error(reason)));
    return;
  }
  // Each window holds its own reference to the image, so it outlives the window by itself.
  gtk_window_set_icon(window, image);
  gtk_window_set_default_icon(image);
  g_object_unref(image);
}

}  // namespace trelvo::auth
