// The real program as a user on a Linux desktop meets it: the start-at-login entry after an
// upgrade, the sign-in dialog brought forward by a second start, and sign-out against a
// secret store that does not answer.

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/program_fixture.hpp"
#include "trelvo_desktop/auth.hpp"
#include "trelvo_desktop/build_config.hpp"

namespace trelvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DesktopProgramTest : public ProgramFixture {
 protected:
  // The program installed as a package would put it: both executables and the assets.
  fs::path install_copy() {
    fs::path dir = home() / "opt/trelvo";
    fs::path built = fs::path(TRELVO_PROGRAM).parent_path();
    fs::create_directories(dir);
    for (const char* name : {"trelvo-desktop", "trelvo-desktop-gui"})
      fs::copy_file(built / name, dir / name);
    fs::copy(built / "assets", dir / "assets", fs::copy_options::recursive);
    return dir;
  }
};

constexpr const char* PRIVATE_BUS_VARIABLE = "TRELVO_TEST_DESKTOP_PRIVATE_BUS";

// The window's _NET_WM_STATE as the window manager set it.
std::string wm_state(const std::string& id) {
  return run_output("xprop -id " + id + " _NET_WM_STATE 2>/dev/null");
}

// One property of the tray item, asked with a bound: false only when the item did not answer
// in time. An error reply (the item is gone) is an answer.
bool item_answers(GDBusConnection* bus, const std::string& name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &error);
  if (reply) g_variant_unref(reply);
  bool timed_out = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  if (error) g_error_free(error);
  return !timed_out;
}

std::string desktop_entry(const std::string& exec) {
  return std::string("[Desktop Entry]\nType=Application\nName=Trelvo Masaüstü Bildirimleri\n") +
         "Comment=" + std::string(build::SERVICE_HOST) + " için sistem tepsisi bildirimleri\n" +
         "Exec=" + exec + "\nIcon=trelvo-desktop\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

TEST_F(DesktopProgramTest, AutostartNamesTheEntryAlsoAfterAnUpgradeReplacedTheWindowProgram) {
  fs::path dir = install_copy();
  write_file(config_home() / "TrelvoDesktop/config.json",
             "{\"base_url\": \"" + service.base_url() +
                 "\", \"poll_interval_seconds\": 3600, \"autostart_enabled\": true}");
  auth::save_token(service.issue_token());
  program.emplace(std::vector<std::string>{(dir / "trelvo-desktop").string()},
                  std::map<std::string, std::optional<std::string>>{{"PATH", path}},
                  home() / "program.out");
  fs::path entry = config_home() / "autostart/trelvo-desktop.desktop";
  const std::string expected = desktop_entry((dir / "trelvo-desktop").string());
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); }, 30s));
  EXPECT_EQ(read_file(entry), expected);

  // An upgrade puts a new file in place under the running window program.
  fs::copy_file(dir / "trelvo-desktop-gui", dir / ".new-gui");
  fs::rename(dir / ".new-gui", dir / "trelvo-desktop-gui");
  auto driver = tray();
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->click("Bilgisayar Açılışında Başlat"));
  ASSERT_TRUE(eventually([&] { return !fs::exists(entry); }));
  ASSERT_TRUE(driver->click("Bilgisayar Açılışında Başlat"));
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); }));
  EXPECT_EQ(read_file(entry), expected);
  quit_through_tray();
}

TEST_F(DesktopProgramTest, ASecondStartBringsTheMinimisedSignInDialogForward) {
  ChildProcess wm({"/usr/bin/openbox", "--sm-disable"}, {}, home() / "openbox.out");
  ASSERT_TRUE(eventually([] {
    return run_output("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
  }));
  auth::save_token(service.issue_token());
  start();
  auto driver = tray();
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->click("Çıkış Yap (hesabı değiştir)"));
  ASSERT_TRUE(eventually([&] { return window_exists("Trelvo - Giriş Yap"); }, 30s));
  std::string id = window_id("Trelvo - Giriş Yap");
  run_output("xdotool windowminimize --sync " + id);
  ASSERT_TRUE(eventually([&] { return wm_state(id).find("_NET_WM_STATE_HIDDEN") != std::string::npos; }));

  ChildProcess second({TRELVO_PROGRAM}, {{"PATH", path}});
  EXPECT_EQ(second.wait(20s), std::optional<int>(0));
  EXPECT_TRUE(log_has("Başka bir kopyadan 'beni göster' sinyali alındı", 10s));
  EXPECT_TRUE(eventually([&] { return wm_state(id).find("_NET_WM_STATE_HIDDEN") == std::string::npos; }))
      << wm_state(id);
  std::string active = run_output("xdotool getactivewindow");
  active.erase(active.find_last_not_of('\n') + 1);
  EXPECT_EQ(active, id);
  EXPECT_EQ(log_count(" WARNING "), 0u);
}

// A bus of the test's own with a Secret Service that owns its name and never answers, and the
// test run again in a child that was given that bus from its start (GDBus keeps one session
// connection per process).
void run_with_silent_store(const fs::path& dir, const std::string& test_name) {
  auto bus = dir / "bus";
  write_file(dir / "bus.conf",
             "<busconfig><type>session</type><listen>unix:path=" + bus.string() +
                 "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
                 "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n");
  ChildProcess daemon({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(bus); }));
  std::string address = "unix:path=" + bus.string();
  ChildProcess store({TRELVO_SILENT_SECRET_SERVICE}, {{"DBUS_SESSION_BUS_ADDRESS", address}},
                     dir / "store.out");
  ASSERT_TRUE(eventually([&] { return read_file(dir / "store.out").find("ready") != std::string::npos; }));
  ChildProcess inner({fs::read_symlink("/proc/self/exe").string(),
                      "--gtest_filter=DesktopProgramTest." + test_name},
                     {{PRIVATE_BUS_VARIABLE, address}, {"DBUS_SESSION_BUS_ADDRESS", address}},
                     dir / "inner.out");
  auto status = inner.wait(150s);
  auto output = read_file(dir / "inner.out");
  EXPECT_EQ(status, std::optional<int>(0)) << output;
  EXPECT_NE(output.find("[       OK ] DesktopProgramTest." + test_name), std::string::npos) << output;
}

TEST_F(DesktopProgramTest, SignOutWithAStoreThatDoesNotAnswerKeepsTheTrayAnswering) {
  if (!std::getenv(PRIVATE_BUS_VARIABLE))
    return run_with_silent_store(home(), "SignOutWithAStoreThatDoesNotAnswerKeepsTheTrayAnswering");
  start();
  sign_in_through_dialog(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
  ASSERT_TRUE(log_has(std::string("Giriş başarılı: ") + FakeService::DEMO_EMAIL));
  auto driver = tray();
  ASSERT_TRUE(driver);
  std::string item = watcher.items().front();
  // A poll that hangs, so that the end of the session waits the whole join for it.
  service.hang("/api/notifications/poll", 120);
  auto polls = requests_to("/api/notifications/poll").size();
  ASSERT_TRUE(driver->click("Şimdi Kontrol Et"));
  ASSERT_TRUE(eventually([&] { return requests_to("/api/notifications/poll").size() > polls; }));

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  EXPECT_TRUE(driver->click("Çıkış Yap (hesabı değiştir)"));
  // While the store's calls wait out their bound and then the poll's join, the item answers
  // every time it is asked; its menu is still there at first, since the teardown comes after.
  EXPECT_FALSE(driver->menu().empty());
  std::size_t asked = 0;
  std::size_t unanswered = 0;
  EXPECT_TRUE(eventually([&] {
    ++asked;
    if (!item_answers(bus, item)) ++unanswered;
    return window_exists("Trelvo - Giriş Yap");
  }, 60s, 200ms));
  EXPECT_EQ(unanswered, 0u) << "of " << asked;
  EXPECT_GT(asked, 3u);
  EXPECT_FALSE(window_exists("Trelvo"));
  g_object_unref(bus);
  service.release();
}

}  // namespace
}  // namespace trelvo::test
