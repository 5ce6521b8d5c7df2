// The real program's notifications on a desktop whose notification server is on the session
// bus: the recording server sees each call with the program's icon, desktop entry and click
// action, and its click brings the window to the page; dunst shows one for the screenshot.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "core/auth.hpp"
#include "support/program_fixture.hpp"

namespace trelvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NotificationsTest : public ProgramFixture {
 protected:
  // Each call the recording server saw, as its fields.
  std::vector<std::vector<std::string>> server_calls() const {
    std::vector<std::vector<std::string>> out;
    if (!fs::exists(records_)) return out;
    std::istringstream all(read_file(records_));
    for (std::string record; std::getline(all, record, '\x1e');) {
      std::vector<std::string> fields;
      std::istringstream parts(record);
      for (std::string field; std::getline(parts, field, '\x1f');) fields.push_back(field);
      fields.resize(7);
      out.push_back(fields);
    }
    return out;
  }

  fs::path records_ = home() / "server-records";
};

TEST_F(NotificationsTest, TheServerGetsEachWithIconAndDesktopEntryAndItsClickOpensThePage) {
  // The sandbox's home may hold the files of an earlier run.
  fs::remove(records_);
  fs::remove(home() / "server.out");
  ChildProcess server({TRELVO_RECORDING_NOTIFICATION_SERVER, records_.string(), "--actions"}, {},
                      home() / "server.out");
  ASSERT_TRUE(eventually([&] { return read_file(home() / "server.out").find("ready") != std::string::npos; }));
  const std::string page = service.base_url() + "/tasks/7";
  service.add_notification({{"id", 1}, {"type", "task.assigned"}, {"title", "Rapor"}, {"body", "cuma"},
                            {"data", {{"url", page}}}});
  service.add_notification({{"id", 2}, {"type", "task.due"}, {"title", "Yarın"}, {"body", "son gün"}});
  auth::save_token(service.issue_token(), service.base_url());
  start();
  ASSERT_TRUE(eventually([&] { return server_calls().size() == 2; }, 30s));
  auto calls = server_calls();
  EXPECT_EQ(calls[0][0], "Trelvo - 📋 Yeni Görev Atandı");
  EXPECT_EQ(calls[0][1], "cuma");
  EXPECT_EQ(calls[0][2], "Trelvo");
  EXPECT_TRUE(calls[0][3].ends_with("/assets/icon.png") && fs::exists(calls[0][3])) << calls[0][3];
  EXPECT_EQ(calls[0][4], std::string("default\x1d") + "Aç");
  EXPECT_EQ(calls[0][5], "trelvo-desktop");
  EXPECT_EQ(calls[1][4], "");  // no page, no click
  // No notify-send behind it while the server answers.
  EXPECT_TRUE(notify_send->calls().empty());

  // The user clicks the one with the page: the window goes there.
  ASSERT_TRUE(eventually([&] { return !requests_to("/sso/").empty(); }));
  ASSERT_EQ(::kill(server.pid(), SIGUSR1), 0);
  EXPECT_TRUE(eventually([&] { return !requests_to("/tasks/7").empty(); }, 30s));
  quit_through_tray();
}

TEST_F(NotificationsTest, DunstShowsTheNotificationWithTheProgramsIcon) {
  if (!fs::exists("/usr/bin/dunst")) GTEST_SKIP() << "needs dunst";
  fs::path config = home() / "dunstrc";
  write_file(config,
             "[global]\n  font = Sans 11\n  geometry = \"420x5-20+20\"\n  width = 420\n"
             "  origin = top-right\n  offset = 20x20\n  icon_position = left\n"
             "  max_icon_size = 48\n  min_icon_size = 48\n  frame_width = 1\n  frame_color = \"#7c5cff\"\n"
             "[urgency_normal]\n  background = \"#1b1e2e\"\n  foreground = \"#e6e7f0\"\n  timeout = 0\n");
  ChildProcess dunst({"/usr/bin/dunst", "-config", config.string()}, {}, home() / "dunst.out");
  ASSERT_TRUE(eventually([&] {
    return run_output("gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
                      "org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications")
               .find("true") != std::string::npos;
  }));
  service.add_notification({{"id", 1}, {"type", "task.assigned"}, {"title", "Rapor"},
                            {"body", "Çeyrek raporunu cuma gününe kadar hazırlayın."},
                            {"data", {{"url", service.base_url() + "/tasks/7"}}}});
  auth::save_token(service.issue_token(), service.base_url());
  start();
  ASSERT_TRUE(log_has("Tepsi ikonu"));
  ASSERT_TRUE(eventually([&] { return !service.requests().empty() && !requests_to("/api/notifications/poll").empty(); }));
  // dunst draws its window of its own; it is there once xwininfo finds it.
  ASSERT_TRUE(eventually([&] { return run_output("xwininfo -root -tree").find("\"Dunst\"") != std::string::npos; }, 30s));
  std::this_thread::sleep_for(1s);  // its first frame, for the picture only
  fs::create_directories(fs::path(TRELVO_BINARY_DIR) / "screenshots");
  run_output(std::string("import -window root -crop 480x140+780+0 ") + TRELVO_BINARY_DIR +
             "/screenshots/notification-dunst.png");
  EXPECT_TRUE(notify_send->calls().empty());
  quit_through_tray();
}

// A keyring that keeps nothing (here none at all: a bus of the program's own on which no
// Secret Service runs or can be started): the sign-in holds for the run, and the user is told
// once, through the notification server, that the next start asks again.
TEST_F(NotificationsTest, ASignInTheKeyringDidNotKeepIsToldOnceARun) {
  fs::path config = home() / "bus.conf";
  write_file(config,
             "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
             "<auth>EXTERNAL</auth><policy context=\"default\">"
             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
             "<allow own=\"*\"/></policy></busconfig>\n");
  ChildProcess bus({"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork",
                    "--print-address=1"},
                   {}, home() / "bus.out");
  std::string address;
  ASSERT_TRUE(eventually([&] {
    address = read_file(home() / "bus.out");
    return address.ends_with("\n");
  }));
  address.pop_back();
  const std::map<std::string, std::optional<std::string>> own_bus{
      {"DBUS_SESSION_BUS_ADDRESS", address}};
  fs::remove(records_);
  ChildProcess server({TRELVO_RECORDING_NOTIFICATION_SERVER, records_.string(), "--actions"},
                      own_bus, home() / "server.out");
  ASSERT_TRUE(eventually([&] { return read_file(home() / "server.out").find("ready") != std::string::npos; }));
  // The heading is the platform's (name and the default label); the text tells it all.
  auto told = [&] {
    std::size_t count = 0;
    for (const auto& call : server_calls())
      count += call[0] == "Trelvo - 🔔 Trelvo Bildirimi" &&
               call[1] == "Sistem anahtarlığı (keyring) token'ı kaydetmedi. Bu oturum açık "
                          "kalacak; bir dahaki açılışta yeniden giriş istenecek.";
    return count;
  };

  start({}, own_bus);
  sign_in_through_dialog(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
  ASSERT_TRUE(eventually([&] { return !requests_to("/sso/").empty(); }, 30s));
  EXPECT_TRUE(eventually([&] { return told() == 1; }, 30s));

  // Signed out and in again within the same run: not told a second time.
  auto launcher = [&](const std::string& action) {
    auto env = own_bus;
    env["PATH"] = path;
    return ChildProcess({TRELVO_PROGRAM, action}, env).wait(60s);
  };
  service.reset_record();
  EXPECT_EQ(launcher("--logout"), std::optional<int>(0));
  sign_in_through_dialog(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
  ASSERT_TRUE(eventually([&] { return !requests_to("/sso/").empty(); }, 30s));
  EXPECT_EQ(told(), 1u);
  EXPECT_EQ(launcher("--quit"), std::optional<int>(0));
  EXPECT_EQ(program->wait(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace trelvo::test
