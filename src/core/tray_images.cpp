#include "core/tray_images.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/log.hpp"

namespace trelvo::tray {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.tray"};

constexpr int GENERATED_SIZE = 64;
// Edge pixels are sampled on a grid of this many points per side.
constexpr int SAMPLES = 16;

// The bold sans-serif "T" at 40 px as two bars, measured from the ink of DejaVu Sans Bold;
// its ink box starts at (0, 0).
constexpr double T_WIDTH = 26.875;
constexpr double T_HEIGHT = 29.16;
constexpr double T_BAR_HEIGHT = 5.68;
constexpr double T_STEM_LEFT = 9.41;
constexpr double T_STEM_WIDTH = 7.52;

// Half to even, as the badge's worked values need (58.5 → 58); the default rounding mode.
int round_even(double value) { return static_cast<int>(std::nearbyint(value)); }

struct Box {
  double left, top, right, bottom;
};

double overlap(double a0, double a1, double b0, double b1) {
  return std::max(0.0, std::min(a1, b1) - std::max(a0, b0));
}

double area(const Box& box, int x, int y) {
  return overlap(box.left, box.right, x, x + 1.0) * overlap(box.top, box.bottom, y, y + 1.0);
}

// Source-over of `colour` covering `coverage` of a straight-RGBA pixel; an uncovered pixel keeps
// its exact value.
void blend(RgbaImage& image, int x, int y, Rgba colour, double coverage) {
  if (coverage <= 0) return;
  std::uint8_t* d = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
  double sa = colour.a / 255.0 * std::min(coverage, 1.0);
  double da = d[3] / 255.0;
  double out_a = sa + da * (1 - sa);
  if (out_a <= 0) return;
  const std::uint8_t source[3] = {colour.r, colour.g, colour.b};
  for (int i = 0; i < 3; ++i) {
    double mixed = (source[i] * sa + d[i] * da * (1 - sa)) / out_a;
    d[i] = static_cast<std::uint8_t>(std::lround(std::clamp(mixed, 0.0, 255.0)));
  }
  d[3] = static_cast<std::uint8_t>(std::lround(out_a * 255));
}

// How much of pixel (x, y) the disc covers: exact for pixels wholly in or out, sampled on the edge.
double disc_coverage(double cx, double cy, double radius, int x, int y) {
  auto inside = [&](double px, double py) {
    return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= radius * radius;
  };
  double nx = std::clamp(cx, double(x), x + 1.0), ny = std::clamp(cy, double(y), y + 1.0);
  if ((nx - cx) * (nx - cx) + (ny - cy) * (ny - cy) >= radius * radius) return 0;
  if (inside(x, y) && inside(x + 1.0, y) && inside(x, y + 1.0) && inside(x + 1.0, y + 1.0))
    return 1;
  int hits = 0;
  for (int i = 0; i < SAMPLES; ++i)
    for (int j = 0; j < SAMPLES; ++j)
      hits += inside(x + (i + 0.5) / SAMPLES, y + (j + 0.5) / SAMPLES);
  return double(hits) / (SAMPLES * SAMPLES);
}

// The disc inscribed in (cx - r, cy - r)-(cx + r, cy + r), cut off at the image's edges.
void fill_disc(RgbaImage& image, double cx, double cy, double radius, Rgba colour) {
  if (radius <= 0) return;
  int x0 = std::max(0, int(std::floor(cx - radius))), x1 = std::min(image.width, int(std::ceil(cx + radius)));
  int y0 = std::max(0, int(std::floor(cy - radius))), y1 = std::min(image.height, int(std::ceil(cy + radius)));
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) blend(image, x, y, colour, disc_coverage(cx, cy, radius, x, y));
}

// The letter's ink with its top-left corner at (left, top), in fractional pixels.
void draw_t(RgbaImage& image, double left, double top, Rgba colour) {
  Box bar{left, top, left + T_WIDTH, top + T_BAR_HEIGHT};
  Box stem{left + T_STEM_LEFT, top, left + T_STEM_LEFT + T_STEM_WIDTH, top + T_HEIGHT};
  Box both{stem.left, stem.top, stem.right, bar.bottom};
  for (int y = std::max(0, int(top)); y < std::min(image.height, int(std::ceil(stem.bottom))); ++y)
    for (int x = std::max(0, int(left)); x < std::min(image.width, int(std::ceil(bar.right))); ++x)
      blend(image, x, y, colour, area(bar, x, y) + area(stem, x, y) - area(both, x, y));
}

}  // namespace

RgbaImage::Pixel RgbaImage::at(int x, int y) const {
  const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

RgbaImage generate_icon() {
  RgbaImage icon{GENERATED_SIZE, GENERATED_SIZE,
                 std::vector<std::uint8_t>(std::size_t{GENERATED_SIZE} * GENERATED_SIZE * 4, 0)};
  // Inscribed in (2, 2)-(62, 62).
  fill_disc(icon, 32, 32, 30, ICON_INDIGO);
  draw_t(icon, GENERATED_SIZE * 0.32, GENERATED_SIZE * 0.18, {255, 255, 255, 255});
  return icon;
}

BadgeGeometry badge_geometry(int width, int height) {
  int radius = std::max(6, round_even(std::min(width, height) * 0.28));
  return {radius, round_even(width * 0.78), round_even(height * 0.78), std::max(1, radius / 6)};
}

RgbaImage with_checking_badge(const RgbaImage& base) {
  RgbaImage badged = base;
  BadgeGeometry g = badge_geometry(base.width, base.height);
  // The outline lies inside the box: the whole disc in the outline colour, the fill within.
  fill_disc(badged, g.cx, g.cy, g.radius, CHECKING_BADGE_OUTLINE);
  fill_disc(badged, g.cx, g.cy, g.radius - g.outline_width, CHECKING_BADGE_FILL);
  return badged;
}

RgbaImage load_or_generate_icon(const std::filesystem::path& path) {
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) return generate_icon();
  if (auto image = read_image_file(path)) return *std::move(image);
  _log.warning("assets/icon.png okunamadı, yerleşik ikon kullanılacak.");
  return generate_icon();
}

}  // namespace trelvo::tray
