// The real program's tray on desktops whose trays come and go: a StatusNotifierWatcher that
// starts late, stops and comes back, a real XEmbed tray (trayer), a real window manager
// (openbox) for what the close button does while there is no tray, and no session bus at all.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "support/program_fixture.hpp"
#include "core/auth.hpp"

namespace trelvo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* NO_TRAY = "Ne StatusNotifierWatcher ne de XEmbed sistem tepsisi var";
constexpr const char* XEMBED_SHOWN = "tepsi ikonu GtkStatusIcon (XEmbed) ile gösteriliyor.";
constexpr const char* SNI_SHOWN = "Tepsi ikonu StatusNotifierItem olarak gösteriliyor.";

class TrayHostsTest : public ProgramFixture {
 protected:
  void TearDown() override {
    program.reset();
    trayer.reset();
    window_manager.reset();
    ProgramFixture::TearDown();
  }

  // The command's path, or empty when it is not installed.
  static std::string installed(const std::string& command) {
    auto found = run_output("command -v " + command + " 2>/dev/null");
    found.erase(found.find_last_not_of("\n") + 1);
    return found;
  }

  void start_trayer() {
    trayer.emplace(std::vector<std::string>{installed("trayer"), "--widthtype", "pixel", "--width", "100"},
                   std::map<std::string, std::optional<std::string>>{}, home() / "trayer.out");
    // trayer takes the tray selection before it maps its window.
    ASSERT_TRUE(eventually([] {
      return !run_output("xdotool search --onlyvisible --class trayer 2>/dev/null").empty();
    })) << "trayer did not come up";
  }

  // The program's windows of this title, visible or not.
  std::string any_window_id(const std::string& name) {
    std::string id = run_output("xdotool search --all --pid " + std::to_string(program->pid()) +
                                " --name '^" + name + "$' 2>/dev/null | head -n1");
    id.erase(id.find_last_not_of("\n") + 1);
    return id;
  }

  std::string wm_state(const std::string& id) {
    return run_output("xprop -id " + id + " WM_STATE 2>/dev/null");
  }

  // The XEmbed icon: the program's window with the tray's title, inside trayer's panel.
  bool icon_docked_in_trayer() {
    auto panels = run_output("xdotool search --onlyvisible --class trayer 2>/dev/null");
    std::istringstream ids(panels);
    for (std::string id; std::getline(ids, id);) {
      if (run_output("xwininfo -tree -id " + id + " 2>/dev/null").find("\"Trelvo - Bagli") !=
          std::string::npos)
        return true;
    }
    return false;
  }

  std::string program_output() const { return read_file(home() / "program.out"); }

  std::optional<ChildProcess> trayer;
  std::optional<ChildProcess> window_manager;
};

TEST_F(TrayHostsTest, TheIconFollowsTraysThatComeLateGoAndReturn) {
  if (installed("openbox").empty() || installed("trayer").empty()) GTEST_SKIP() << "needs openbox and trayer";
  window_manager.emplace(std::vector<std::string>{installed("openbox"), "--sm-disable"},
                         std::map<std::string, std::optional<std::string>>{},
                         home() / "openbox.out");
  watcher.stop();  // the panel is not up yet
  auth::save_token(service.issue_token(), service.base_url());
  start();
  ASSERT_TRUE(log_has(NO_TRAY));
  EXPECT_EQ(log_count(XEMBED_SHOWN), 0u);

  // With no tray, the close button minimises: the window stays in the dock and switcher.
  ASSERT_TRUE(eventually([&] { return window_exists("Trelvo"); }));
  std::string window = window_id("Trelvo");
  run_output("xdotool windowactivate --sync " + window + " key --clearmodifiers alt+F4");
  EXPECT_TRUE(eventually([&] { return wm_state(window).find("Iconic") != std::string::npos; }, 10s))
      << wm_state(window);
  EXPECT_NE(any_window_id("Trelvo"), "");

  // The panel comes up: the watcher that appears late gets the item, with its menu.
  watcher.start();
  auto driver = tray();
  ASSERT_TRUE(driver) << "a watcher that came late never got the item";
  // The first poll may still run then: its "(kontrol ediliyor...)" goes when it ends.
  EXPECT_TRUE(eventually([&] { return driver->string_property("Title") == "Trelvo - Bagli"; }))
      << driver->string_property("Title");
  EXPECT_EQ(log_count(SNI_SHOWN), 1u);

  // The watcher goes while an XEmbed tray is there: the icon moves into it.
  start_trayer();
  watcher.stop();
  EXPECT_TRUE(log_has(XEMBED_SHOWN, 10s));
  EXPECT_TRUE(eventually([&] { return icon_docked_in_trayer(); }, 10s));

  // The watcher returns: the item registers again and its menu ends the program.
  watcher.start();
  driver = tray();
  ASSERT_TRUE(driver) << "a watcher that came back never got the item";
  EXPECT_EQ(log_count(SNI_SHOWN), 2u);
  EXPECT_TRUE(eventually([&] { return !icon_docked_in_trayer(); }, 10s));
  quit_through_tray();
  EXPECT_EQ(count_of(program_output(), "-CRITICAL"), 0u) << program_output();
}

// The window closed to the tray, then the panel quits: the window comes back minimised, within
// reach of the task list, rather than leaving a program that nobody can see.
TEST_F(TrayHostsTest, AWindowHiddenInATrayThatGoesComesBackMinimised) {
  if (installed("openbox").empty()) GTEST_SKIP() << "needs openbox";
  window_manager.emplace(std::vector<std::string>{installed("openbox"), "--sm-disable"},
                         std::map<std::string, std::optional<std::string>>{},
                         home() / "openbox.out");
  auth::save_token(service.issue_token(), service.base_url());
  start();
  ASSERT_TRUE(tray());
  ASSERT_TRUE(eventually([&] { return window_exists("Trelvo"); }));
  std::string window = window_id("Trelvo");
  run_output("xdotool windowactivate --sync " + window + " key --clearmodifiers alt+F4");
  ASSERT_TRUE(eventually([&] { return !window_exists("Trelvo"); }, 10s)) << wm_state(window);

  watcher.stop();
  EXPECT_TRUE(log_has(NO_TRAY));
  EXPECT_TRUE(eventually([&] { return wm_state(window).find("Iconic") != std::string::npos; }, 10s))
      << wm_state(window);

  ChildProcess quit({TRELVO_PROGRAM, "--quit"}, {{"PATH", path}});
  EXPECT_EQ(quit.wait(30s), std::optional<int>(0));
  EXPECT_EQ(program->wait(20s), std::optional<int>(0));
}

// No session bus at all: no keyring and no StatusNotifierItem, but the XEmbed icon serves, and
// its menu ends the program.
TEST_F(TrayHostsTest, WithoutASessionBusTheXEmbedIconServes) {
  if (installed("trayer").empty()) GTEST_SKIP() << "needs trayer";
  start_trayer();
  start({}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home() / "no-bus").string()}});
  sign_in_through_dialog(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
  ASSERT_TRUE(log_has(XEMBED_SHOWN));
  EXPECT_EQ(log_count("Oturum başlatılamadı"), 0u);
  ASSERT_TRUE(eventually([&] { return icon_docked_in_trayer(); }, 10s));
  EXPECT_TRUE(program->running());

  // A right click on the icon opens its menu; its last item ends the program. With no window
  // manager the panel is raised over the window by hand.
  // Named so once the first poll has ended.
  std::string icon;
  ASSERT_TRUE(eventually([&] { return !(icon = any_window_id("Trelvo - Bagli")).empty(); }));
  run_output("for w in $(xdotool search --onlyvisible --class trayer); do xdotool windowraise $w; done");
  run_output("xdotool mousemove --window " + icon + " 5 5 click 3");
  std::this_thread::sleep_for(500ms);
  run_output("xdotool key Up Return");
  EXPECT_EQ(program->wait(20s), std::optional<int>(0));
  EXPECT_TRUE(log_has("Trelvo Masaüstü Bildirim Uygulaması kapatıldı.", 5s));
  EXPECT_EQ(count_of(program_output(), "-CRITICAL"), 0u) << program_output();
}

// A quick sign-in again while the earlier session's poll still hangs, keeping its tray alive:
// the new session's menu works.
TEST_F(TrayHostsTest, AfterAQuickReLoginTheNewMenuWorks) {
  auth::save_token(service.issue_token(), service.base_url());
  start();
  auto driver = tray();
  ASSERT_TRUE(driver);
  service.hang("/api/notifications/poll", 60);
  ASSERT_TRUE(driver->click("Şimdi Kontrol Et"));
  ASSERT_TRUE(eventually([&] { return service.requests().size() > 0; }));
  std::this_thread::sleep_for(500ms);
  auto earlier = watcher.items();
  ASSERT_TRUE(driver->click("Çıkış Yap (hesabı değiştir)"));
  sign_in_through_dialog(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
  ASSERT_TRUE(eventually([&] { return watcher.items().size() > earlier.size(); }));
  TrayItemDriver next(watcher.items().back());
  ASSERT_TRUE(eventually([&] { return next.menu().size() == 9; }, 10s));
  ASSERT_TRUE(next.click("Uygulamayı Kapat"));
  EXPECT_EQ(program->wait(20s), std::optional<int>(0));
  service.release();
}

}  // namespace
}  // namespace trelvo::test
