#pragma once
// The tray's two images: the base icon and the same icon with the checking badge.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace trelvo::tray {

// Straight (not premultiplied) RGBA, 8 bits per channel, rows top to bottom without padding.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  struct Pixel {
    std::uint8_t r, g, b, a;
    bool operator==(const Pixel&) const = default;
  };
  Pixel at(int x, int y) const;
};

struct Rgba {
  std::uint8_t r, g, b, a;
};

inline constexpr Rgba CHECKING_BADGE_FILL{250, 204, 21, 255};
inline constexpr Rgba CHECKING_BADGE_OUTLINE{120, 90, 0, 255};
inline constexpr Rgba ICON_INDIGO{79, 70, 229, 255};

// The front-end's decoder (gdk-pixbuf, WIC): the file at `path` as RGBA at its own size, or
// nothing when it cannot be read as an image. Never throws.
std::optional<RgbaImage> read_image_file(const std::filesystem::path& path);

// The image at `path` at its own size, or the generated icon when there is no file there or
// it cannot be read as an image (then with a warning).
RgbaImage load_or_generate_icon(const std::filesystem::path& path);
// 64 × 64: an indigo circle with a white "T".
RgbaImage generate_icon();
// A copy of `base` with the amber badge over its lower right, cut off at the edges.
RgbaImage with_checking_badge(const RgbaImage& base);

// The badge's geometry for a base of w × h, with products rounded half to even.
struct BadgeGeometry {
  int radius;
  int cx;
  int cy;
  int outline_width;
};
BadgeGeometry badge_geometry(int width, int height);

}  // namespace trelvo::tray
