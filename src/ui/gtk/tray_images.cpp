// The tray's image files decoded by gdk-pixbuf; the drawing is core/tray_images.cpp's.
#include "core/tray_images.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "platform/linux/glib_ptr.hpp"

namespace trelvo::tray {

std::optional<RgbaImage> read_image_file(const std::filesystem::path& path) {
  GError* error = nullptr;
  glib::GObjectPtr<GdkPixbuf> loaded(gdk_pixbuf_new_from_file(path.c_str(), &error));
  if (error) g_error_free(error);
  if (!loaded) return std::nullopt;
  // add_alpha always gives a fresh 4-channel copy, whatever the file held.
  glib::GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_add_alpha(loaded.get(), FALSE, 0, 0, 0));
  if (!pixbuf || gdk_pixbuf_get_n_channels(pixbuf.get()) != 4 ||
      gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8)
    return std::nullopt;
  RgbaImage image;
  image.width = gdk_pixbuf_get_width(pixbuf.get());
  image.height = gdk_pixbuf_get_height(pixbuf.get());
  int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  std::size_t row = static_cast<std::size_t>(image.width) * 4;
  image.rgba.resize(row * image.height);
  for (int y = 0; y < image.height; ++y)
    std::memcpy(&image.rgba[y * row], pixels + static_cast<std::size_t>(y) * stride, row);
  return image;
}

}  // namespace trelvo::tray
