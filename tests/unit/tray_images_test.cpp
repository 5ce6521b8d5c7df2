#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "core/log.hpp"
#include "core/tray_backend.hpp"
#include "core/tray_images.hpp"

namespace trelvo::tray {
namespace {

using Pixel = RgbaImage::Pixel;
constexpr Pixel INDIGO{79, 70, 229, 255};
constexpr Pixel CLEAR{0, 0, 0, 0};
constexpr Pixel FILL{250, 204, 21, 255};
constexpr Pixel OUTLINE{120, 90, 0, 255};

void write_png(const std::filesystem::path& path, int size, Pixel colour) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(pixbuf, (guint32{colour.r} << 24) | (guint32{colour.g} << 16) |
                              (guint32{colour.b} << 8) | colour.a);
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
}

TEST(TrayImages, BadgeGeometryFollowsTheWorkedValues) {
  struct Case {
    int w, h;
    BadgeGeometry expected;
  };
  // 75 × 75 gives 58.5 for the centre, which goes to the even 58.
  for (const Case& c : {Case{64, 64, {18, 50, 50, 3}}, Case{256, 256, {72, 200, 200, 12}},
                        Case{16, 16, {6, 12, 12, 1}}, Case{75, 75, {21, 58, 58, 3}},
                        Case{64, 32, {9, 50, 25, 1}}}) {
    BadgeGeometry g = badge_geometry(c.w, c.h);
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(g.radius, c.expected.radius);
    EXPECT_EQ(g.cx, c.expected.cx);
    EXPECT_EQ(g.cy, c.expected.cy);
    EXPECT_EQ(g.outline_width, c.expected.outline_width);
  }
}

TEST(TrayImages, GeneratedIconIsAnIndigoCircleWithAWhiteT) {
  RgbaImage icon = generate_icon();
  ASSERT_EQ(icon.width, 64);
  ASSERT_EQ(icon.height, 64);
  EXPECT_EQ(icon.at(0, 0), CLEAR);
  EXPECT_EQ(icon.at(1, 32), CLEAR);  // the circle's box starts at x = 2
  EXPECT_EQ(icon.at(3, 32), INDIGO);
  EXPECT_EQ(icon.at(32, 50), INDIGO);  // below the letter
  EXPECT_EQ(icon.at(63, 63), CLEAR);
  // The letter's ink starts at (20.48, 11.52): the pixel right of and below that corner is
  // white, the ones left of and above it are still indigo.
  Pixel corner = icon.at(21, 12);
  EXPECT_GE(corner.r, 240);
  EXPECT_GE(corner.g, 240);
  EXPECT_EQ(corner.a, 255);
  EXPECT_EQ(icon.at(19, 12), INDIGO);
  EXPECT_EQ(icon.at(21, 10), INDIGO);
  Pixel stem = icon.at(32, 30);
  EXPECT_GE(stem.r, 240);
  EXPECT_GE(stem.b, 240);
}

TEST(TrayImages, BadgeOnTheGeneratedIconIsClippedAtTheEdges) {
  RgbaImage base = generate_icon();
  RgbaImage badged = with_checking_badge(base);
  ASSERT_EQ(badged.width, 64);
  ASSERT_EQ(badged.height, 64);
  EXPECT_EQ(badged.at(50, 50), FILL);
  EXPECT_EQ(badged.at(33, 50), OUTLINE);  // 16–17 px from the centre: inside the 3-px outline
  EXPECT_EQ(badged.at(50, 33), OUTLINE);
  EXPECT_EQ(badged.at(30, 50), base.at(30, 50));  // just past the radius of 18
  EXPECT_EQ(badged.at(30, 50), INDIGO);
  EXPECT_EQ(badged.at(63, 50), FILL);  // the box reaches x = 68; the image ends at 64
  EXPECT_EQ(badged.at(50, 63), FILL);
  EXPECT_EQ(badged.at(63, 63), CLEAR);  // the corner lies outside the circle
  EXPECT_EQ(badged.at(10, 10), base.at(10, 10));
  EXPECT_EQ(base.rgba, generate_icon().rgba);  // the base is never drawn on
}

class TrayAssetTest : public test::SandboxedTest {};

TEST_F(TrayAssetTest, AssetOf256IsUsedAtItsOwnSize) {
  auto path = home() / "icon.png";
  constexpr Pixel GREEN{10, 160, 60, 255};
  write_png(path, 256, GREEN);
  log::ScopedCapture capture;
  RgbaImage icon = load_or_generate_icon(path);
  ASSERT_EQ(icon.width, 256);
  ASSERT_EQ(icon.height, 256);
  EXPECT_EQ(icon.at(0, 0), GREEN);
  EXPECT_EQ(icon.at(255, 255), GREEN);

  RgbaImage badged = with_checking_badge(icon);
  EXPECT_EQ(badged.at(200, 200), FILL);
  EXPECT_EQ(badged.at(131, 200), OUTLINE);  // 68–69 px out: within the 12-px outline
  EXPECT_EQ(badged.at(126, 200), GREEN);    // past the radius of 72
  EXPECT_EQ(badged.at(255, 200), FILL);     // cut off at the right edge
  EXPECT_EQ(badged.at(255, 255), GREEN);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(TrayAssetTest, UnreadableAssetWarnsAndMissingAssetIsSilent) {
  RgbaImage generated = generate_icon();
  {
    log::ScopedCapture capture;
    RgbaImage icon = load_or_generate_icon(home() / "missing.png");
    EXPECT_EQ(icon.rgba, generated.rgba);
    EXPECT_TRUE(capture.records().empty());
  }
  auto path = home() / "icon.png";
  test::write_file(path, "this is no image");
  log::ScopedCapture capture;
  RgbaImage icon = load_or_generate_icon(path);
  EXPECT_EQ(icon.rgba, generated.rgba);
  ASSERT_EQ(capture.records().size(), 1u);
  auto record = capture.records().front();
  EXPECT_EQ(record.level, log::Level::warning);
  EXPECT_EQ(record.logger, "trelvo_desktop.tray");
  EXPECT_EQ(record.message, "assets/icon.png okunamadı, yerleşik ikon kullanılacak.");
  EXPECT_EQ(record.details, "");
}

TEST(TrayText, AsciiSafeFoldsTurkishLettersByCodePoint) {
  EXPECT_EQ(ascii_safe("ğĞıİşŞçÇöÖüÜ"), "gGiIsScCoOuU");
  EXPECT_EQ(ascii_safe("Çıkış Yap (hesabı değiştir)"), "Cikis Yap (hesabi degistir)");
  // Letters outside the table, ASCII and the title stay as they are.
  EXPECT_EQ(ascii_safe("âäé x"), "âäé x");
  EXPECT_EQ(ascii_safe("Trelvo - Bagli (kontrol ediliyor...)"), "Trelvo - Bagli (kontrol ediliyor...)");
  EXPECT_EQ(ascii_safe(""), "");
  // Bytes that are no letter at all pass unchanged; the letters around them are still folded.
  EXPECT_EQ(ascii_safe("\xc5\x9f\xff\xc3\xa7"), "s\xff" "c");
  EXPECT_EQ(ascii_safe("\xc5 \xc4\xb1"), "\xc5 i");
}

}  // namespace
}  // namespace trelvo::tray
