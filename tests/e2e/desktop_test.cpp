// The real program as a user on a Linux desktop meets it: the start-at-login entry after an
// upgrade, the sign-in dialog brought forward by a second start, and sign-out while the secret
// store does not answer.

#include <gio/gio.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/program_fixture.hpp"
#include "core/auth.hpp"
#include "core/build_config.hpp"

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

  // Cancels the open sign-in dialog, which ends the program as a user would.
  void cancel_sign_in() {
    std::string id = window_id("Trelvo - Giriş Yap");
    ASSERT_FALSE(id.empty());
    // Focus order: e-mail, password, "Giriş Yap", "İptal".
    run_output("xdotool windowfocus --sync " + id + " key Tab Tab Tab space");
    EXPECT_EQ(program->wait(20s), std::optional<int>(0));
  }
};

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
  auth::save_token(service.issue_token(), service.base_url());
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
  auth::save_token(service.issue_token(), service.base_url());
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
  cancel_sign_in();
}

// The process that owns a name on the session bus.
pid_t owner_of(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// Holds the keyring stopped, so that it owns its name and answers nothing, while it lives.
class StoppedProcess {
 public:
  explicit StoppedProcess(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~StoppedProcess() { ::kill(pid_, SIGCONT); }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;

 private:
  pid_t pid_;
};

TEST_F(DesktopProgramTest, SignOutWithAStoreThatDoesNotAnswerKeepsTheTrayAnswering) {
  auth::save_token(service.issue_token(), service.base_url());
  start();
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
  pid_t keyring = owner_of(bus, "org.freedesktop.secrets");
  ASSERT_GT(keyring, 0);
  std::size_t asked = 0;
  std::size_t unanswered = 0;
  {
    StoppedProcess stopped(keyring);
    EXPECT_TRUE(driver->click("Çıkış Yap (hesabı değiştir)"));
    // While the store's removal waits out its bound and the session waits for the poll's join,
    // the item answers every time it is asked, and the dialog comes without waiting for the store.
    EXPECT_TRUE(eventually([&] {
      ++asked;
      if (!item_answers(bus, item)) ++unanswered;
      return window_exists("Trelvo - Giriş Yap");
    }, 60s, 200ms));
  }
  EXPECT_EQ(unanswered, 0u) << "of " << asked;
  EXPECT_GT(asked, 10u);
  EXPECT_FALSE(window_exists("Trelvo"));
  g_object_unref(bus);
  service.release();
  cancel_sign_in();
}

}  // namespace
}  // namespace trelvo::test
