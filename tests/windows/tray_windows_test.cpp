// The session's TrayApp on the Win32 toolkit (Shell_NotifyIcon), under Wine with an X display:
// Wine shows each icon as a child window of its own tray window, clicks go to it through
// SendInput, the popup menu is read back through MN_GETHMENU, and the icon's pixels and tooltip
// are read from the screen.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "gui_support.hpp"
#include "support.hpp"
#include "core/autostart.hpp"
#include "core/log.hpp"
#include "core/tray.hpp"
#include "platform/windows/windows_text.hpp"
#include "support/log_capture.hpp"
#include "ui/win32/tray_icon.hpp"

namespace {

using namespace std::chrono_literals;
using namespace trelvo::ui::win32;
using trelvo::tray::Menu;
using trelvo::tray::MenuItem;
using trelvo::tray::RgbaImage;
using trelvo::tray::TrayApp;
using trelvo::tray::TrayOptions;
using trelvo::wintest::screenshot;
using trelvo::wintest::centre;
using trelvo::wintest::click;
using trelvo::wintest::click_tray_icon;
using trelvo::wintest::open_popup;
using trelvo::wintest::press;
using trelvo::wintest::tray_icons;
using trelvo::wintest::wait_until;
using trelvo::windows::widen;

RECT screen_rect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

struct Line {
  std::wstring text;
  bool separator = false;
  bool disabled = false;
  bool is_default = false;
  bool checked = false;
};

std::vector<Line> read_menu(HMENU menu) {
  std::vector<Line> lines;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    wchar_t text[256]{};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 255;
    GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
    lines.push_back({text, (info.fType & MFT_SEPARATOR) != 0, (info.fState & MFS_DISABLED) != 0,
                     (info.fState & MFS_DEFAULT) != 0, (info.fState & MFS_CHECKED) != 0});
  }
  return lines;
}

// The generated icon and its badge: no "icon.png" there.
TrayOptions generated_icon() {
  TrayOptions options;
  options.icon_path = "no-such-icon.png";
  return options;
}

bool amber(COLORREF c) { return GetRValue(c) > 200 && GetGValue(c) > 150 && GetBValue(c) < 90; }
bool indigo(COLORREF c) { return GetBValue(c) > 180 && GetRValue(c) < 130 && GetGValue(c) < 130; }

// Whether the screen shows the badge at a point that the base image covers too: Wine's tray
// draws an image over the last one without clearing, so the badge's part outside the disc stays.
bool shows_badge(HWND icon) {
  RECT r = screen_rect(icon);
  HDC screen = GetDC(nullptr);
  COLORREF c = GetPixel(screen, r.left + (r.right - r.left) * 7 / 10,
                        r.top + (r.bottom - r.top) * 7 / 10);
  ReleaseDC(nullptr, screen);
  return amber(c);
}

// A point of the indigo disc away from the letter and the badge: (19, 45) of 64.
COLORREF disc_pixel(HWND icon) {
  RECT r = screen_rect(icon);
  HDC screen = GetDC(nullptr);
  COLORREF c = GetPixel(screen, r.left + (r.right - r.left) * 3 / 10,
                        r.top + (r.bottom - r.top) * 7 / 10);
  ReleaseDC(nullptr, screen);
  return c;
}

// The text of a tooltip that Wine's tray shows now, empty when none shows.
std::wstring visible_tooltip() {
  for (HWND tip = FindWindowExW(nullptr, nullptr, L"tooltips_class32", nullptr); tip;
       tip = FindWindowExW(nullptr, tip, L"tooltips_class32", nullptr)) {
    if (!IsWindowVisible(tip)) continue;
    wchar_t text[256]{};
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(tip, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text), SMTO_BLOCK, 2000,
                        &ignored);
    if (text[0]) return text;
  }
  return {};
}

void move_pointer(POINT at) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dx = MulDiv(at.x, 65535, GetSystemMetrics(SM_CXSCREEN) - 1);
  input.mi.dy = MulDiv(at.y, 65535, GetSystemMetrics(SM_CYSCREEN) - 1);
  input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  SendInput(1, &input, sizeof input);
}

// What the menu's actions did, and on which thread.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<std::thread::id> threads;
  std::atomic<bool> icon_shown_during_quit{false};

  std::function<void()> record(std::string name) {
    return [this, name] {
      std::lock_guard lock(mutex);
      names.push_back(name);
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return names;
  }
};

class TrayWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_until([] { return tray_icons().empty(); }));
    trelvo::autostart::disable();
  }
  void TearDown() override {
    // Closes any menu left open, then waits for the icon to go.
    if (HWND popup = open_popup()) PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
    tray_.reset();
    EXPECT_TRUE(wait_until([] { return tray_icons().empty(); }));
    trelvo::autostart::disable();
  }

  TrayApp& start(bool with_show = true) {
    auto on_quit = [this] {
      calls_.icon_shown_during_quit = !tray_icons().empty();
      calls_.record("quit")();
    };
    tray_ = std::make_unique<TrayApp>(generated_icon(), calls_.record("poll"),
                                      calls_.record("logout"), on_quit,
                                      with_show ? calls_.record("show") : std::function<void()>());
    tray_->run_detached();
    EXPECT_TRUE(wait_until([] { return tray_icons().size() == 1; }));
    return *tray_;
  }

  HWND icon() {
    auto icons = tray_icons();
    return icons.empty() ? nullptr : icons.front();
  }

  void click_icon(bool right = false) {
    HWND target = nullptr;
    EXPECT_TRUE(wait_until([&] { return (target = icon()) != nullptr; }));
    if (target) click_tray_icon(target, right);
  }

  // Right-clicks the icon and waits for the menu; its items. A click that the icon has not
  // taken (no menu comes, however long the wait) is made again.
  std::vector<Line> open_menu(HMENU* menu = nullptr) {
    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
      click_icon(true);
      opened = wait_until([] { return open_popup() != nullptr; }, 20s);
    }
    EXPECT_TRUE(opened);
    HMENU shown = reinterpret_cast<HMENU>(SendMessageW(open_popup(), MN_GETHMENU, 0, 0));
    if (menu) *menu = shown;
    return read_menu(shown);
  }

  void choose(HMENU menu, int position) {
    RECT item{};
    ASSERT_TRUE(GetMenuItemRect(nullptr, menu, static_cast<UINT>(position), &item));
    click(centre(item));
    EXPECT_TRUE(wait_until([] { return open_popup() == nullptr; }));
  }

  Calls calls_;
  std::unique_ptr<TrayApp> tray_;
};

TEST_F(TrayWindowsTest, ALeftClickOnTheIconRunsTheDefaultItemOnTheTrayThread) {
  start();
  ASSERT_NE(icon(), nullptr);
  click_icon();
  ASSERT_TRUE(wait_until([&] { return !calls_.seen().empty(); }));
  EXPECT_EQ(calls_.seen(), std::vector<std::string>{"show"});
  EXPECT_NE(calls_.threads.front(), std::this_thread::get_id());
  EXPECT_EQ(open_popup(), nullptr);
}

// Win+B and the arrow keys put the keyboard on the icon; Explorer then tells of Enter or Space
// and of the context-menu key (or Shift+F10) with these callbacks, the anchor at the icon.
TEST_F(TrayWindowsTest, TheKeyboardOpensTheWindowAndTheMenuAsTheMouseDoes) {
  start();
  HWND owner = FindWindowW(TRAY_WINDOW_CLASS, nullptr);
  ASSERT_NE(owner, nullptr);
  const POINT anchor = centre(screen_rect(icon()));
  auto tell = [&](UINT event) {
    PostMessageW(owner, TRAY_CALLBACK_MESSAGE, MAKEWPARAM(anchor.x, anchor.y),
                 MAKELPARAM(event, TRAY_ICON_ID));
  };
  tell(NIN_KEYSELECT);
  ASSERT_TRUE(wait_until([&] { return calls_.seen().size() == 1; }));
  tell(NIN_SELECT);
  ASSERT_TRUE(wait_until([&] { return calls_.seen().size() == 2; }));
  EXPECT_EQ(calls_.seen(), (std::vector<std::string>{"show", "show"}));

  tell(WM_CONTEXTMENU);
  ASSERT_TRUE(wait_until([] { return open_popup() != nullptr; }));
  HMENU menu = reinterpret_cast<HMENU>(SendMessageW(open_popup(), MN_GETHMENU, 0, 0));
  EXPECT_EQ(read_menu(menu).size(), 9U);
  // The arrow keys walk the menu and Return chooses "Şimdi Kontrol Et". The pointer stays off
  // the menu, which would select the item under it; without a window manager a key now and
  // then reaches no menu, and is pressed again.
  RECT shown = screen_rect(open_popup());
  move_pointer({shown.right + 200, shown.bottom + 200});
  auto highlighted = [menu] {
    for (int i = 0; i < GetMenuItemCount(menu); ++i)
      if (GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION) & MF_HILITE) return i;
    return -1;
  };
  constexpr int CHECK_NOW = 3;
  for (int step = 0; step < 20 && highlighted() != CHECK_NOW; ++step) {
    int before = highlighted();
    press({VK_DOWN});
    wait_until([&] { return highlighted() != before; }, 3s);
  }
  ASSERT_EQ(highlighted(), CHECK_NOW);
  press({VK_RETURN});
  ASSERT_TRUE(wait_until([&] { return calls_.seen().size() == 3; }));
  EXPECT_EQ(calls_.seen().back(), "poll");
  EXPECT_TRUE(wait_until([] { return open_popup() == nullptr; }));
}

TEST_F(TrayWindowsTest, WithoutAShowActionTheDefaultItemIsDisabledAndAClickDoesNothing) {
  start(false);
  click_icon();
  auto lines = open_menu();
  ASSERT_EQ(lines.size(), 9U);
  EXPECT_TRUE(lines[2].disabled);
  EXPECT_TRUE(calls_.seen().empty());
}

TEST_F(TrayWindowsTest, MenuHoldsTheNineEntriesInOrderAndAsksForTheCheckMarkEachTime) {
  start();
  HMENU menu = nullptr;
  auto lines = open_menu(&menu);
  screenshot("tray-menu-windows.png");
  const std::vector<std::string> texts{"Trelvo Masaüstü Uygulaması", "", "Trelvo Penceresini Göster",
                                       "Şimdi Kontrol Et", "", "Bilgisayar Açılışında Başlat", "",
                                       "Çıkış Yap (hesabı değiştir)", "Uygulamayı Kapat"};
  ASSERT_EQ(lines.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].separator, texts[i].empty());
    EXPECT_EQ(lines[i].text, widen(texts[i]));
    EXPECT_EQ(lines[i].disabled, i == 0);
    EXPECT_EQ(lines[i].is_default, i == 2);
    EXPECT_FALSE(lines[i].checked);
  }

  // A click elsewhere closes the menu and runs nothing.
  click({640, 500});
  ASSERT_TRUE(wait_until([] { return open_popup() == nullptr; }));
  EXPECT_TRUE(calls_.seen().empty());

  // The run-key value made behind the program's back ticks the item the next time it opens,
  // and choosing the item removes the value.
  trelvo::autostart::enable();
  lines = open_menu(&menu);
  ASSERT_EQ(lines.size(), 9U);
  EXPECT_TRUE(lines[5].checked);
  choose(menu, 5);
  EXPECT_TRUE(wait_until([] { return !trelvo::autostart::is_enabled(); }));
  lines = open_menu(&menu);
  ASSERT_EQ(lines.size(), 9U);
  EXPECT_FALSE(lines[5].checked);
  EXPECT_TRUE(calls_.seen().empty());
}

TEST_F(TrayWindowsTest, ChoosingCheckNowCallsItsAction) {
  start();
  HMENU menu = nullptr;
  open_menu(&menu);
  choose(menu, 3);
  ASSERT_TRUE(wait_until([&] { return !calls_.seen().empty(); }));
  EXPECT_EQ(calls_.seen(), std::vector<std::string>{"poll"});
  EXPECT_EQ(tray_icons().size(), 1U);
}

TEST_F(TrayWindowsTest, QuitAndSignOutCallBackBeforeTheIconGoes) {
  for (int position : {8, 7}) {
    SCOPED_TRACE(position);
    calls_.names.clear();
    start();
    HMENU menu = nullptr;
    open_menu(&menu);
    choose(menu, position);
    ASSERT_TRUE(wait_until([] { return tray_icons().empty(); }));
    EXPECT_EQ(calls_.seen(), std::vector<std::string>{position == 8 ? "quit" : "logout"});
    if (position == 8) {
      EXPECT_TRUE(calls_.icon_shown_during_quit);
    }
    // A second stop of the stopped icon does nothing.
    tray_->stop();
    tray_.reset();
  }
}

TEST_F(TrayWindowsTest, BadgeAndTooltipChangeFromAnotherThread) {
  TrayApp& tray = start();
  ASSERT_TRUE(wait_until([&] { return indigo(disc_pixel(icon())); }));
  EXPECT_FALSE(shows_badge(icon()));

  std::thread([&] { tray.set_checking(true); }).join();
  EXPECT_TRUE(wait_until([&] { return shows_badge(icon()); }));
  // Into the icon and within it: the tooltip shows after the pointer rests on the icon.
  POINT middle = centre(screen_rect(icon()));
  move_pointer({640, 500});
  move_pointer({middle.x - 2, middle.y - 2});
  move_pointer(middle);
  EXPECT_TRUE(wait_until([] { return visible_tooltip() == L"Trelvo - Bagli (kontrol ediliyor...)"; }))
      << "tooltip: " << trelvo::windows::narrow(visible_tooltip());

  std::thread([&] { tray.set_checking(false); }).join();
  EXPECT_TRUE(wait_until([&] { return !shows_badge(icon()); }));
  // The shown tooltip follows the change without a new hover.
  EXPECT_TRUE(wait_until([] { return visible_tooltip() == L"Trelvo - Bagli"; }))
      << "tooltip: " << trelvo::windows::narrow(visible_tooltip());
  move_pointer({640, 500});
}

TEST_F(TrayWindowsTest, TheIconIsAddedAgainAfterTaskbarCreated) {
  TrayApp& tray = start();
  tray.set_checking(true);
  // As when Explorer ends: the icon is gone without the program's doing.
  HWND owner = FindWindowW(TRAY_WINDOW_CLASS, L"trelvo-desktop");
  ASSERT_NE(owner, nullptr);
  NOTIFYICONDATAW gone{};
  gone.cbSize = sizeof gone;
  gone.hWnd = owner;
  gone.uID = TRAY_ICON_ID;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
  ASSERT_TRUE(wait_until([] { return tray_icons().empty(); }));

  trelvo::log::ScopedCapture log;
  PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_TRUE(wait_until([] { return tray_icons().size() == 1; }));
  // With the image it had, and its events still reach the program.
  EXPECT_TRUE(wait_until([&] { return shows_badge(icon()); }));
  // Logged once the icon is back, which the test may see first.
  EXPECT_TRUE(wait_until(
      [&] { return log.count(trelvo::log::Level::info, "tepsi ikonu yeniden eklendi") == 1U; }));
  click_icon();
  EXPECT_TRUE(wait_until([&] { return calls_.seen() == std::vector<std::string>{"show"}; }));
}

// Explorer not ready at the start (here: the first icon refused) leaves no icon; the next
// "TaskbarCreated" brings it, with its menu.
TEST_F(TrayWindowsTest, AnIconThatCouldNotBeAddedComesWithTheNextTaskbar) {
  trelvo::log::ScopedCapture log;
  TrayOptions options = generated_icon();
  auto create = options.toolkit.hosts.at(0).create;
  std::atomic<int> refusals{1};
  options.toolkit.hosts[0].create = [create, &refusals](trelvo::tray::IconSpec icon) {
    if (refusals-- > 0) throw TrayError("Görev çubuğu yok");
    return create(std::move(icon));
  };
  std::atomic<int> shown_calls{0};
  std::atomic<bool> shown{true};
  tray_ = std::make_unique<TrayApp>(options, [] {}, [] {}, [] {}, calls_.record("show"));
  tray_->set_shown_handler([&](bool now) {
    shown = now;
    ++shown_calls;
  });
  tray_->run_detached();
  ASSERT_TRUE(wait_until([&] { return shown_calls == 1; }));
  EXPECT_FALSE(shown);
  EXPECT_TRUE(tray_icons().empty());
  EXPECT_EQ(log.count(trelvo::log::Level::warning, "Tepsi ikonu Shell_NotifyIcon ile gösterilemedi."), 1U);

  PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_TRUE(wait_until([] { return tray_icons().size() == 1; }));
  EXPECT_TRUE(wait_until([&] { return shown_calls == 2; }));
  EXPECT_TRUE(shown);
  click_icon();
  EXPECT_TRUE(wait_until([&] { return calls_.seen() == std::vector<std::string>{"show"}; }));
}

TEST_F(TrayWindowsTest, SetCheckingBeforeTheStartAndAfterTheStopIsHarmless) {
  TrayApp& tray = start();
  tray.stop();
  ASSERT_TRUE(wait_until([] { return tray_icons().empty(); }));
  tray.set_checking(true);
  tray.set_checking(false);
  EXPECT_TRUE(tray_icons().empty());

  TrayApp early(generated_icon(), [] {}, [] {}, [] {});
  early.set_checking(true);
  early.run_detached();
  ASSERT_TRUE(wait_until([] { return tray_icons().size() == 1; }));
  EXPECT_TRUE(wait_until([&] { return shows_badge(icon()); }));
  early.stop();
  EXPECT_TRUE(wait_until([] { return tray_icons().empty(); }));
}

TEST_F(TrayWindowsTest, AFailedFirstAttemptIsRepeatedWithFoldedMenuTexts) {
  trelvo::log::ScopedCapture log;
  std::vector<Menu> attempts;
  TrayOptions options = generated_icon();
  // A back-end like the plain X11 one that carries only Latin-1 text.
  options.toolkit.check_menu = [&](const Menu& menu) {
    attempts.push_back(menu);
    for (const MenuItem& item : menu)
      for (unsigned char c : item.text)
        if (c >= 0x80) throw TrayError("Latin-1 dışı metin");
  };
  tray_ = std::make_unique<TrayApp>(options, [] {}, [] {}, [] {}, [] {});
  ASSERT_EQ(attempts.size(), 2U);
  EXPECT_EQ(log.count(trelvo::log::Level::warning,
                      "Tepsi ikonu olusturulamadi, ASCII-guvenli metinlerle tekrar deneniyor "
                      "(bazi minimal Linux ortamlarinda Shell_NotifyIcon'in duz X11 arka ucu "
                      "Turkce karakterleri desteklemiyor)."),
            1U);
  tray_->run_detached();
  ASSERT_TRUE(wait_until([] { return tray_icons().size() == 1; }));
  std::vector<std::wstring> shown;
  for (const Line& line : open_menu())
    if (!line.separator) shown.push_back(line.text);
  EXPECT_EQ(shown, (std::vector<std::wstring>{
                       L"Trelvo Masaustu Uygulamasi", L"Trelvo Penceresini Goster",
                       L"Simdi Kontrol Et", L"Bilgisayar Acilisinda Baslat",
                       L"Cikis Yap (hesabi degistir)", L"Uygulamayi Kapat"}));

  options.toolkit.check_menu = [](const Menu&) { throw TrayError("yok"); };
  EXPECT_THROW(TrayApp(options, [] {}, [] {}, [] {}), TrayError);
}

TEST(TrayCreation, FoldingTouchesOnlyTheTurkishLetters) {
  EXPECT_EQ(trelvo::tray::ascii_safe("ğĞıİşŞçÇöÖüÜ"), "gGiIsScCoOuU");
  EXPECT_EQ(trelvo::tray::ascii_safe("âé€ x"), "âé€ x");
  EXPECT_EQ(trelvo::tray::ascii_safe("\xff\xfe"), "\xff\xfe");
}

TEST(TrayCreation, AnImageThatDoesNotMatchItsSizeIsRefused) {
  EXPECT_THROW(TrayImage(RgbaImage{4, 4, std::vector<std::uint8_t>(63)}), TrayError);
  EXPECT_THROW(TrayImage(RgbaImage{0, 0, {}}), TrayError);
  EXPECT_NE(TrayImage(trelvo::tray::generate_icon()).handle(), nullptr);
}

// The program's own asset, decoded by WIC at its own size; a file that is no image is none.
TEST(TrayCreation, TheAssetIsReadThroughWic) {
  auto icon = trelvo::tray::read_image_file(TRELVO_TEST_ICON_PNG);
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->width, 256);
  ASSERT_EQ(icon->height, 256);
  ASSERT_EQ(icon->rgba.size(), 256U * 256U * 4U);
  // Straight RGBA, as gdk-pixbuf reads the same file: indigo, not its BGR twin.
  EXPECT_EQ(icon->at(40, 128), (RgbaImage::Pixel{79, 70, 229, 255}));
  EXPECT_EQ(icon->at(0, 0), (RgbaImage::Pixel{0, 0, 0, 0}));
  EXPECT_FALSE(trelvo::tray::read_image_file(TRELVO_TEST_NOT_AN_IMAGE));
}

}  // namespace

namespace {

// The balloon that the shell shows for an icon: a visible tooltip window holding the heading.
HWND find_balloon() { return trelvo::wintest::visible_window_of_class(L"tooltips_class32"); }

}  // namespace

TEST_F(TrayWindowsTest, ABalloonShowsBesideTheIconAndItsClickRunsItsAction) {
  TrayApp& tray = start();
  std::atomic<bool> clicked{false};
  tray.show_balloon("📋 Yeni Görev Atandı", "Rapor\nÇeyrek raporunu cuma gününe kadar hazırlayın.",
                    [&] { clicked = true; });
  HWND balloon = nullptr;
  ASSERT_TRUE(wait_until([&] { return (balloon = find_balloon()) != nullptr; }));
  screenshot("balloon-wine.png");
  // Wine's shell tells of no click on a balloon: the message Windows sends then is posted to
  // the icon's window as the shell would.
  HWND owner = FindWindowW(L"TrelvoTrayWindow", nullptr);
  ASSERT_NE(owner, nullptr);
  EXPECT_FALSE(clicked.load());
  PostMessageW(owner, WM_APP + 1, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1));
  EXPECT_TRUE(wait_until([&] { return clicked.load(); }));
  // Only once: a second click message finds no action left.
  clicked = false;
  PostMessageW(owner, WM_APP + 1, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1));
  EXPECT_FALSE(wait_until([&] { return clicked.load(); }, 500ms));
}
