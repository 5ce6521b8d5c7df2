#include "core/tray_images.hpp"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <system_error>

#include "core/log.hpp"
#include "platform/linux/glib_ptr.hpp"

namespace trelvo::tray {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.tray"};

constexpr int GENERATED_SIZE = 64;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct FontOptionsDeleter {
  void operator()(cairo_font_options_t* o) const { cairo_font_options_destroy(o); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

// Half to even, as the badge's worked values need (58.5 → 58); the default rounding mode.
int round_even(double value) { return static_cast<int>(std::nearbyint(value)); }

Surface transparent_surface(int width, int height) {
  return Surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
}

void set_colour(cairo_t* cr, Rgba c) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

// Pixel edges are whole coordinates, so the box (cx - r, cy - r)-(cx + r, cy + r) bounds it.
void fill_circle(cairo_t* cr, double cx, double cy, double radius, Rgba colour) {
  if (radius <= 0) return;
  cairo_new_path(cr);
  cairo_arc(cr, cx, cy, radius, 0, 2 * std::numbers::pi);
  set_colour(cr, colour);
  cairo_fill(cr);
}

// Cairo keeps premultiplied native-endian ARGB; our images are straight RGBA.
RgbaImage to_rgba(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  RgbaImage image;
  image.width = cairo_image_surface_get_width(surface);
  image.height = cairo_image_surface_get_height(surface);
  image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      std::uint32_t argb;
      std::memcpy(&argb, data + y * stride + x * 4, 4);
      std::uint32_t a = argb >> 24;
      auto unpremultiply = [a](std::uint32_t c) -> std::uint8_t {
        return a == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
      };
      std::uint8_t* out = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
      out[0] = unpremultiply((argb >> 16) & 0xff);
      out[1] = unpremultiply((argb >> 8) & 0xff);
      out[2] = unpremultiply(argb & 0xff);
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  return image;
}

// Source-over of a premultiplied Cairo layer onto straight RGBA, so that every pixel the layer
// leaves transparent keeps the base's exact value.
void composite_over(RgbaImage& target, cairo_surface_t* layer) {
  cairo_surface_flush(layer);
  const unsigned char* data = cairo_image_surface_get_data(layer);
  int stride = cairo_image_surface_get_stride(layer);
  for (int y = 0; y < target.height; ++y) {
    for (int x = 0; x < target.width; ++x) {
      std::uint32_t argb;
      std::memcpy(&argb, data + y * stride + x * 4, 4);
      double sa = (argb >> 24) / 255.0;
      if (sa == 0) continue;
      std::uint8_t* d = &target.rgba[(static_cast<std::size_t>(y) * target.width + x) * 4];
      double da = d[3] / 255.0;
      double out_a = sa + da * (1 - sa);
      double src[3] = {((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0,
                       (argb & 0xff) / 255.0};
      for (int i = 0; i < 3; ++i) {
        double premultiplied = src[i] + (d[i] / 255.0) * da * (1 - sa);
        d[i] = static_cast<std::uint8_t>(std::lround(std::clamp(premultiplied / out_a, 0.0, 1.0) * 255));
      }
      d[3] = static_cast<std::uint8_t>(std::lround(out_a * 255));
    }
  }
}

std::optional<RgbaImage> read_image(const std::filesystem::path& path) {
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

}  // namespace

RgbaImage::Pixel RgbaImage::at(int x, int y) const {
  const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

RgbaImage generate_icon() {
  Surface surface = transparent_surface(GENERATED_SIZE, GENERATED_SIZE);
  Context cr(cairo_create(surface.get()));
  // Inscribed in (2, 2)-(62, 62).
  fill_circle(cr.get(), 32, 32, 30, ICON_INDIGO);

  std::unique_ptr<cairo_font_options_t, FontOptionsDeleter> options(cairo_font_options_create());
  // Unhinted, so the letter lands on the fractional position rather than the pixel grid.
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
  cairo_set_font_options(cr.get(), options.get());
  cairo_select_font_face(cr.get(), "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr.get(), 40);
  cairo_text_extents_t extents;
  cairo_text_extents(cr.get(), "T", &extents);
  // The glyph's ink, not its baseline, goes to 64 × 0.32, 64 × 0.18.
  cairo_move_to(cr.get(), GENERATED_SIZE * 0.32 - extents.x_bearing,
                GENERATED_SIZE * 0.18 - extents.y_bearing);
  set_colour(cr.get(), {255, 255, 255, 255});
  cairo_show_text(cr.get(), "T");
  return to_rgba(surface.get());
}

BadgeGeometry badge_geometry(int width, int height) {
  int radius = std::max(6, round_even(std::min(width, height) * 0.28));
  return {radius, round_even(width * 0.78), round_even(height * 0.78), std::max(1, radius / 6)};
}

RgbaImage with_checking_badge(const RgbaImage& base) {
  RgbaImage badged = base;
  BadgeGeometry g = badge_geometry(base.width, base.height);
  Surface layer = transparent_surface(base.width, base.height);
  Context cr(cairo_create(layer.get()));
  // The outline lies inside the box: the whole disc in the outline colour, the fill within.
  fill_circle(cr.get(), g.cx, g.cy, g.radius, CHECKING_BADGE_OUTLINE);
  fill_circle(cr.get(), g.cx, g.cy, g.radius - g.outline_width, CHECKING_BADGE_FILL);
  composite_over(badged, layer.get());
  return badged;
}

RgbaImage load_or_generate_icon(const std::filesystem::path& path) {
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) return generate_icon();
  if (auto image = read_image(path)) return *std::move(image);
  _log.warning("assets/icon.png okunamadı, yerleşik ikon kullanılacak.");
  return generate_icon();
}

}  // namespace trelvo::tray
