// The real trelvo-desktop binary on the private desktop (Xvfb, session bus, gnome-keyring),
// with a StatusNotifierWatcher of the test's own, a recording notify-send and the fake service.

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/program_fixture.hpp"
#include "core/auth.hpp"

namespace trelvo::test {
namespace {

using namespace std::chrono_literals;

class ProgramTest : public ProgramFixture {};

TEST_F(ProgramTest, SignInSessionNotificationsAndRestart) {
  ASSERT_TRUE(watcher.owns_name());
  start();
  sign_in_through_dialog(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
  ASSERT_TRUE(log_has(std::string("Giriş başarılı: ") + FakeService::DEMO_EMAIL));

  // The token lives in the keyring, the e-mail in config.json, and never the other way round.
  auto stored = auth::load_token(service.base_url());
  ASSERT_TRUE(stored);
  auto config_text = read_file(config_home() / "TrelvoDesktop/config.json");
  EXPECT_NE(config_text.find(FakeService::DEMO_EMAIL), std::string::npos);
  EXPECT_EQ(config_text.find(*stored), std::string::npos);

  // The one-time link is asked for with the token and then opened by WebKit; its cookie comes
  // back on the page it redirects to.
  ASSERT_TRUE(eventually([&] { return !requests_to("/sso/").empty() && !requests_to("/").empty(); }));
  auto sso_link = requests_to("/api/desktop/sso-link");
  ASSERT_EQ(sso_link.size(), 1u);
  EXPECT_EQ(sso_link[0]["token"], *stored);
  auto opened = requests_to("/sso/");
  EXPECT_NE(opened[0]["user_agent"].get<std::string>().find("AppleWebKit"), std::string::npos);
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : service.requests())
      if (r["path"] == "/" && r["cookie"].get<std::string>().find("trelvo_session=") != std::string::npos)
        return true;
    return false;
  }));

  // Notifications come in id order with their labels; the newest id is kept.
  service.add_notification({{"id", 12}, {"type", "task.due"}, {"title", "Üçüncü"}, {"body", "c"}});
  service.add_notification({{"id", 10}, {"type", "task.assigned"}, {"title", "Birinci"}, {"body", "-a"}});
  service.add_notification({{"id", 11}, {"type", "unknown"}, {"title", ""}, {"body", "b"}});
  auto driver = tray();
  ASSERT_TRUE(driver);
  // The first poll's badge may still be on as the icon appears; it goes once the poll ends.
  EXPECT_TRUE(eventually([&] { return driver->string_property("Title") == "Trelvo - Bagli"; }));
  ASSERT_TRUE(driver->click("Şimdi Kontrol Et"));
  ASSERT_TRUE(eventually([&] { return notify_send->calls().size() >= 3; }));
  auto calls = notify_send->calls();
  ASSERT_EQ(calls.size(), 3u);
  using Args = std::vector<std::string>;
  EXPECT_EQ(calls[0], (Args{"--app-name", "Trelvo", "--", "Trelvo - 📋 Yeni Görev Atandı", "-a"}));
  EXPECT_EQ(calls[1], (Args{"--app-name", "Trelvo", "--", "Trelvo - 🔔 Trelvo Bildirimi", "b"}));
  EXPECT_EQ(calls[2], (Args{"--app-name", "Trelvo", "--", "Trelvo - ⏰ Görev Teslim Tarihi Yaklaştı", "c"}));
  ASSERT_TRUE(eventually([&] {
    return read_file(config_home() / "TrelvoDesktop/config.json").find("\"last_notification_id\": 12") !=
           std::string::npos;
  }));
  quit_through_tray();

  // A restart signs the window in with the stored token and the kept cookie, and shows no
  // notification twice.
  service.reset_record();
  start();
  ASSERT_TRUE(eventually([&] { return !requests_to("/sso/").empty(); }));
  EXPECT_NE(requests_to("/sso/")[0]["cookie"].get<std::string>().find("trelvo_session="),
            std::string::npos);
  EXPECT_FALSE(window_exists("Trelvo - Giriş Yap"));
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : requests_to("/api/notifications/poll"))
      if (r["query"].get<std::string>().find("after_id=12") != std::string::npos) return true;
    return false;
  }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(notify_send->calls().size(), 3u);
  quit_through_tray();
}

TEST_F(ProgramTest, SecondStartHandsOverAndShowRequestsFollowTheTargetRule) {
  auth::save_token(service.issue_token(), service.base_url());
  start();
  ASSERT_TRUE(log_has("Bu süreç birincil (tek çalışan) kopya olarak kuruldu"));
  ASSERT_TRUE(eventually([&] { return !requests_to("/sso/").empty(); }));

  ChildProcess second({TRELVO_PROGRAM}, {{"PATH", path}});
  EXPECT_EQ(second.wait(15s), std::optional<int>(0));
  EXPECT_TRUE(log_has("Zaten çalışan bir Trelvo kopyası tespit edildi"));
  EXPECT_TRUE(log_has("Başka bir kopyadan 'beni göster' sinyali alındı"));

  // The sender keeps its end open until the primary has read, as the program's own does, so
  // that the primary can tell who sent it.
  auto send = [](const std::string& message) {
    run_output("bash -c 'exec 3<>/dev/tcp/127.0.0.1/51342; printf %s \"" + message +
               "\" >&3; cat <&3 >/dev/null'");
  };
  send("SHOW:" + service.base_url() + "/tasks/7");
  EXPECT_TRUE(eventually([&] { return !requests_to("/tasks/7").empty(); }));
  send("SHOW:https://evil.test/tasks/8");
  EXPECT_TRUE(log_has("Hizmet adresi dışındaki hedef açılmadı: https://evil.test/tasks/8"));
  EXPECT_TRUE(requests_to("/tasks/8").empty());

  // A screenshot of the signed-in window for the documentation.
  std::filesystem::create_directories(std::filesystem::path(TRELVO_BINARY_DIR) / "screenshots");
  run_output(std::string("import -window root ") + TRELVO_BINARY_DIR + "/screenshots/session.png");
  quit_through_tray();
}

TEST_F(ProgramTest, SignOutWhileAPollHangsReturnsToTheDialog) {
  // Sign-out deletes the stored token and ends the session although a poll hangs.
  auth::save_token(service.issue_token(), service.base_url());
  start();
  auto driver = tray();
  ASSERT_TRUE(driver);
  service.hang("/api/notifications/poll", 60);
  ASSERT_TRUE(driver->click("Şimdi Kontrol Et"));
  std::this_thread::sleep_for(500ms);
  auto signed_out = std::chrono::steady_clock::now();
  ASSERT_TRUE(driver->click("Çıkış Yap (hesabı değiştir)"));
  ASSERT_TRUE(eventually([&] { return window_exists("Trelvo - Giriş Yap"); }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - signed_out, 15s);
  EXPECT_FALSE(auth::load_token(service.base_url()));
  service.release();

  // Cancelling the dialog then ends the program with status 0.
  std::string id = window_id("Trelvo - Giriş Yap");
  // Focus order: e-mail, password, "Giriş Yap", "İptal".
  run_output("xdotool windowfocus --sync " + id + " key Tab Tab Tab space");
  EXPECT_EQ(program->wait(20s), std::optional<int>(0));
  EXPECT_TRUE(log_has("Kullanıcı girişi iptal etti, uygulama kapatılıyor."));
}

// A sign-out while the keyring is locked: the sign-in dialog comes at once, and the entry goes
// once the keyring's own unlock prompt has been answered, however late.
TEST_F(ProgramTest, SignOutWhileTheKeyringIsLockedRemovesTheTokenAfterItsPrompt) {
  const char* password = std::getenv("TRELVO_TEST_KEYRING_PASSWORD");
  if (!password) GTEST_SKIP() << "needs the keyring of scripts/with-desktop.sh";
  auth::save_token(service.issue_token(), service.base_url());
  start();
  auto driver = tray();
  ASSERT_TRUE(driver);
  ASSERT_TRUE(eventually([&] { return !requests_to("/api/notifications/poll").empty(); }));

  run_output("gdbus call --session --dest org.freedesktop.secrets --object-path "
             "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
             "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null");
  auto prompt = [] {
    std::string id = run_output(
        "xdotool search --onlyvisible --name '^Unlock Login Keyring$' 2>/dev/null | head -n1");
    id.erase(id.find_last_not_of('\n') + 1);
    return id;
  };
  ASSERT_TRUE(driver->click("Çıkış Yap (hesabı değiştir)"));
  ASSERT_TRUE(eventually([&] { return window_exists("Trelvo - Giriş Yap"); }, 30s));
  ASSERT_TRUE(eventually([&] { return !prompt().empty(); }, 30s));
  EXPECT_TRUE(log_has("Secret Service'in onay penceresi bekleniyor (anahtarlığın kilidini açma)"));
  // Longer than a plain answer may take.
  std::this_thread::sleep_for(6s);
  std::string id = prompt();
  run_output("xdotool windowfocus --sync " + id + " type --delay 5 '" + password + "'");
  run_output("xdotool windowfocus --sync " + id + " key Return");
  EXPECT_TRUE(log_has("Token sistem anahtarlığından silindi."));
  EXPECT_EQ(log_count("silinemedi"), 0u);
  EXPECT_EQ(run_output("secret-tool lookup service TrelvoDesktop username api_token"), "");

  std::string dialog = window_id("Trelvo - Giriş Yap");
  run_output("xdotool windowfocus --sync " + dialog + " key Tab Tab Tab space");
  EXPECT_EQ(program->wait(20s), std::optional<int>(0));
}

// Runs only under tests/fixtures/with-keepassxc.sh (its own ctest entry), with KeePassXC as
// the Secret Service: every start of the program is a new client to it, whose first read asks
// for access through KeePassXC's "Access Request" (Return allows).
class ProgramKeePassXcTest : public ProgramFixture {};

TEST_F(ProgramKeePassXcTest, SignInRestartAndSignOut) {
  const char* database = std::getenv("TRELVO_TEST_KEEPASSXC_DATABASE");
  const char* password = std::getenv("TRELVO_TEST_KEEPASSXC_PASSWORD");
  if (!database || !password) GTEST_SKIP() << "runs under tests/fixtures/with-keepassxc.sh";
  start();
  sign_in_through_dialog(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
  ASSERT_TRUE(log_has(std::string("Giriş başarılı: ") + FakeService::DEMO_EMAIL));
  ASSERT_TRUE(eventually([&] { return !requests_to("/sso/").empty(); }));
  quit_through_tray();

  service.reset_record();
  start();
  auto access = [] {
    std::string id = run_output(
        "xdotool search --onlyvisible --name 'Access Request$' 2>/dev/null | head -n1");
    id.erase(id.find_last_not_of('\n') + 1);
    return id;
  };
  ASSERT_TRUE(eventually([&] { return !access().empty(); }, 30s));
  run_output("xdotool windowfocus --sync " + access() + " key Return 2>/dev/null");
  ASSERT_TRUE(eventually([&] { return !requests_to("/sso/").empty(); }));
  EXPECT_FALSE(window_exists("Trelvo - Giriş Yap"));
  EXPECT_EQ(log_count("Sistem anahtarlığı okunamadı"), 0u);

  // The same process was granted access at its start: the sign-out asks for nothing.
  auto driver = tray();
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->click("Çıkış Yap (hesabı değiştir)"));
  ASSERT_TRUE(eventually([&] { return window_exists("Trelvo - Giriş Yap"); }, 30s));
  EXPECT_TRUE(log_has("Token sistem anahtarlığından silindi."));
  EXPECT_EQ(log_count("silinemedi"), 0u);
  std::string dialog;
  ASSERT_TRUE(eventually([&] { return !(dialog = window_id("Trelvo - Giriş Yap")).empty(); }));
  run_output("xdotool windowfocus --sync " + dialog + " key Tab Tab Tab space");
  EXPECT_EQ(program->wait(20s), std::optional<int>(0));

  // KeePassXC saves some time after a change; the deleted entry then lies in its Recycle Bin
  // with an empty secret.
  std::string saved;
  EXPECT_TRUE(eventually([&] {
    saved = run_output(std::string("printf '%s\\n' '") + password +
                       "' | keepassxc-cli export -q -f xml '" + database + "'");
    return saved.find("<Name>Recycle Bin</Name>") != std::string::npos;
  }, 30s));
  auto bin = saved.find("<Name>Recycle Bin</Name>");
  ASSERT_NE(bin, std::string::npos);
  EXPECT_EQ(count_of(saved.substr(0, bin), "<Entry>"), 0u) << saved;
  auto secret = saved.find("<Key>Password</Key>", bin);
  ASSERT_NE(secret, std::string::npos);
  const std::string empty = "<Value ProtectInMemory=\"True\"/>";
  EXPECT_EQ(saved.compare(saved.find("<Value", secret), empty.size(), empty), 0)
      << saved.substr(secret, 200);
}

TEST_F(ProgramTest, UnreachableServiceKeepsTheStoredTokenAndFallsBackToTheSignInPage) {
  auth::save_token("stored-token", "http://127.0.0.1:9");
  write_config("http://127.0.0.1:9");
  start();
  EXPECT_TRUE(log_has("Token doğrulanamadı (ağ hatası olabilir): Ağ hatası: "));
  EXPECT_TRUE(log_has("Tek kullanımlık web oturum linki alınamadı, doğrudan giriş sayfası yüklenecek"));
  EXPECT_FALSE(window_exists("Trelvo - Giriş Yap"));
  quit_through_tray();
}

}  // namespace
}  // namespace trelvo::test
