// The web window's pure rules: where a new-window link goes, download names, zoom steps, the
// error page's escaping.

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>

#include "support/sandbox.hpp"
#include "core/webview.hpp"

namespace {

namespace fs = std::filesystem;
using trelvo::webview::classify_external_uri;
using trelvo::webview::ExternalTarget;

TEST(ExternalUri, OnlyWebAndMailAddressesLeaveTheProgram) {
  const std::vector<std::pair<std::string, ExternalTarget>> cases = {
      {"https://example.com/a", ExternalTarget::browser},
      {"HTTP://example.com", ExternalTarget::browser},
      {"mailto:destek@trelvo.example", ExternalTarget::mail},
      {"MailTo:x@y", ExternalTarget::mail},
      {"file:///etc/passwd", ExternalTarget::refused},
      {"javascript:alert(1)", ExternalTarget::refused},
      {"trelvo:https%3A%2F%2Fx", ExternalTarget::refused},
      {"about:blank", ExternalTarget::refused},
      {"", ExternalTarget::refused},
      {"/relative/path", ExternalTarget::refused},
      {"ht tp://x", ExternalTarget::refused},
  };
  for (const auto& [uri, target] : cases) EXPECT_EQ(classify_external_uri(uri), target) << uri;
}

TEST(DownloadName, SuggestedNamesBecomePlainFileNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rapor.pdf", "rapor.pdf"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\Windows\\system.ini", "system.ini"},
      {"...gizli", "gizli"},
      {" . .profile", "profile"},
      {"a\nb\tc\x7f.txt", "abc.txt"},
      {"\xc2\x85sat\xc4\xb1r.txt", "sat\xc4\xb1r.txt"},  // C1 control gone, ı kept
      {"Görev Ekleri (2024).zip", "Görev Ekleri (2024).zip"},
      {"", "indirilen-dosya"},
      {"..", "indirilen-dosya"},
      {"dizin/", "indirilen-dosya"},
      {"\x01\x02", "indirilen-dosya"},
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
  };
  for (const auto& [suggested, plain] : cases)
    EXPECT_EQ(trelvo::webview::safe_download_name(suggested), plain) << suggested;
}

TEST(DownloadName, LongNamesAreCutOnACharacterBoundaryKeepingTheExtension) {
  std::string stem;
  for (int i = 0; i < 150; ++i) stem += "ğ";  // two bytes each
  auto name = trelvo::webview::safe_download_name(stem + ".pdf");
  EXPECT_LE(name.size(), 200u);
  EXPECT_TRUE(name.ends_with("ğ.pdf")) << name;
}

TEST(DownloadPath, AnExistingOrReservedNameGetsANumber) {
  trelvo::test::TempDir dir;
  EXPECT_EQ(trelvo::webview::unique_download_path(dir.path(), "rapor.pdf"),
            dir.path() / "rapor.pdf");
  trelvo::test::write_file(dir.path() / "rapor.pdf", "x");
  trelvo::test::write_file(dir.path() / "rapor (1).pdf", "x");
  EXPECT_EQ(trelvo::webview::unique_download_path(dir.path(), "rapor.pdf"),
            dir.path() / "rapor (2).pdf");
  auto reserved = [&](const fs::path& path) { return path == dir.path() / "rapor (2).pdf"; };
  EXPECT_EQ(trelvo::webview::unique_download_path(dir.path(), "rapor.pdf", reserved),
            dir.path() / "rapor (3).pdf");
  trelvo::test::write_file(dir.path() / "BENIOKU", "x");
  EXPECT_EQ(trelvo::webview::unique_download_path(dir.path(), "BENIOKU"),
            dir.path() / "BENIOKU (1)");
  // A dangling link counts as taken: writing through it would land elsewhere.
  fs::create_symlink(dir.path() / "yok", dir.path() / "link.txt");
  EXPECT_EQ(trelvo::webview::unique_download_path(dir.path(), "link.txt"),
            dir.path() / "link (1).txt");
}

TEST(Zoom, StepsUpAndDownAndStopsAtTheEnds) {
  using trelvo::webview::next_zoom_level;
  EXPECT_DOUBLE_EQ(next_zoom_level(1.0, 1), 1.1);
  EXPECT_DOUBLE_EQ(next_zoom_level(1.0, -1), 0.9);
  EXPECT_DOUBLE_EQ(next_zoom_level(1.05, 1), 1.1);
  EXPECT_DOUBLE_EQ(next_zoom_level(1.05, -1), 1.0);
  EXPECT_DOUBLE_EQ(next_zoom_level(3.0, 1), 3.0);
  EXPECT_DOUBLE_EQ(next_zoom_level(0.3, -1), 0.3);
}

}  // namespace

namespace {

TEST(FirstSize, TheContentAndItsMinimumFitTheWorkAreaWithItsDecorations) {
  using trelvo::webview::fitted_minimum;
  using trelvo::webview::fitted_size;
  using trelvo::webview::Size;
  const Size wished{1280, 840}, minimum{480, 360};
  struct Case {
    Size work_area, decorations, fitted, least;
  };
  const std::vector<Case> cases = {
      {{1920, 1080}, {52, 89}, {1280, 840}, {480, 360}},  // room enough
      {{1280, 800}, {0, 0}, {1280, 800}, {480, 360}},     // no decorations of its own
      {{1280, 800}, {52, 89}, {1228, 711}, {480, 360}},   // a client-side title bar and shadow
      {{1280, 752}, {0, 37}, {1280, 715}, {480, 360}},    // a panel's strut left less height
      {{512, 300}, {2, 24}, {510, 276}, {480, 276}},      // 1024 × 600 at scale 2
      {{400, 300}, {52, 89}, {348, 211}, {348, 211}},     // the minimum fits as well
      {{40, 30}, {52, 89}, {1, 1}, {1, 1}},               // and is never nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.work_area.width) + "x" + std::to_string(c.work_area.height));
    EXPECT_EQ(fitted_size(wished, c.work_area, c.decorations, minimum), c.fitted);
    EXPECT_EQ(fitted_minimum(minimum, c.work_area, c.decorations), c.least);
  }
}

TEST(HtmlEscape, GivesTheTextOfGlibsMarkupEscape) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://x.example/a?b=1&c=<2>", "https://x.example/a?b=1&amp;c=&lt;2&gt;"},
      {"it's \"quoted\"", "it&apos;s &quot;quoted&quot;"},
      {"a\x01" "b\x08" "c\x0b\x0c\x0e\x1f\x7f", "a&#x1;b&#x8;c&#xb;&#xc;&#xe;&#x1f;&#x7f;"},
      {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
      {"\xc2\x80\xc2\x84\xc2\x85\xc2\x86\xc2\x9f\xc2\xa0",
       "&#x80;&#x84;\xc2\x85&#x86;&#x9f;\xc2\xa0"},  // U+0085 stays
      {"sat\xc4\xb1r \xe2\x80\xa8 \xf0\x9f\x98\x80", "sat\xc4\xb1r \xe2\x80\xa8 \xf0\x9f\x98\x80"},
      {"\xff\xfe<", "\xff\xfe&lt;"},
      {"\xc2" "A\xc2\x01\xc2\xbf\xc2", "\xc2" "A\xc2&#x1;\xc2\xbf\xc2"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) {
    std::unique_ptr<char, decltype(&g_free)> glib(g_markup_escape_text(text.c_str(), -1), &g_free);
    EXPECT_EQ(trelvo::webview::html_escape(text), escaped) << text;
    EXPECT_EQ(trelvo::webview::html_escape(text), glib.get()) << text;
  }
}

TEST(ErrorPage, ItsLinkLoadsOnlyAWebPageAgain) {
  auto page = trelvo::webview::error_page("https://x.example/?a=1&b=\"2\"");
  EXPECT_NE(page.find("href=\"https://x.example/?a=1&amp;b=&quot;2&quot;\""), std::string::npos);
  for (std::string target : {"", "javascript:alert(1)", "about:blank", "file:///etc/passwd"})
    EXPECT_NE(trelvo::webview::error_page(target).find("href=\"about:blank\""), std::string::npos)
        << target;
}

}  // namespace
