// Faults injected into the real program's surroundings: a misbehaving service, a missing or
// hanging notify-send, threads stuck on the network at sign-out and quit; and after a whole
// session, that no secret is left anywhere but in the keyring and the web view's own storage.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "support/program_fixture.hpp"
#include "core/auth.hpp"
#include "core/notifier.hpp"

namespace trelvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The argument vectors of a process's direct children, found by their parent in /proc.
std::vector<std::vector<std::string>> children_of(pid_t pid) {
  std::vector<std::vector<std::string>> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid …": the name may hold spaces and parentheses.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (!(rest >> state >> parent) || parent != pid) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> argv;
    for (std::string arg; std::getline(cmdline, arg, '\0');) argv.push_back(arg);
    if (!argv.empty()) found.push_back(argv);
  }
  return found;
}

class ProgramFaultsTest : public ProgramFixture {
 protected:
  std::size_t request_count(const std::string& prefix) const { return requests_to(prefix).size(); }

  // One poll through the tray: clicks "Şimdi Kontrol Et" and waits until the service saw it and
  // the log holds one more line with the text.
  void poll_now_expecting(TrayItemDriver& driver, const std::string& line,
                          std::chrono::milliseconds timeout = 40s) {
    auto lines = log_count(line);
    auto polls = request_count("/api/notifications/poll");
    ASSERT_TRUE(driver.click("Şimdi Kontrol Et"));
    EXPECT_TRUE(eventually([&] { return request_count("/api/notifications/poll") > polls; }, timeout))
        << line;
    EXPECT_TRUE(eventually([&] { return log_count(line) > lines; }, timeout)) << line;
  }

  // Signs in through the dialog on a bus whose Secret Service fails, runs a poll and quits.
  void sign_in_with_memory_token();

};

constexpr const char* POLL_FAILED = "Bildirim yoklaması başarısız (geçici olabilir): ";

TEST_F(ProgramFaultsTest, ServiceFaultsKeepWindowAndTrayAndPollingResumes) {
  auth::save_token(service.issue_token(), service.base_url());
  start();
  auto driver = tray();
  ASSERT_TRUE(driver);
  ASSERT_EQ(service.wait_for_requests("/api/notifications/poll", 1, 30), 1u);

  // A burst of server errors: one warning per poll, each with the status.
  service.fail_next("/api/notifications/poll", 3, 503, "<html>bakım</html>", "text/html");
  for (int i = 0; i < 3; ++i)
    poll_now_expecting(*driver, std::string(POLL_FAILED) + "API hatası (503)");

  // Bodies that are no answer.
  service.fail_next("/api/notifications/poll", 1, 200, "{\"notifications\": [", "application/json");
  poll_now_expecting(*driver, std::string(POLL_FAILED) + "Geçersiz JSON yanıtı: ");
  service.fail_next("/api/notifications/poll", 1, 200, std::string(50u * 1024 * 1024, ' '),
                    "application/json");
  poll_now_expecting(*driver, std::string(POLL_FAILED) + "Ağ hatası: Yanıt çok büyük");

  // A poll that hangs past the client's time-out: meanwhile the tray answers and a show
  // request is served.
  service.hang("/api/notifications/poll", 120);
  auto polls = request_count("/api/notifications/poll");
  ASSERT_TRUE(driver->click("Şimdi Kontrol Et"));
  ASSERT_TRUE(eventually([&] { return request_count("/api/notifications/poll") > polls; }));
  EXPECT_EQ(driver->string_property("Title").rfind("Trelvo", 0), 0u);
  EXPECT_FALSE(driver->menu().empty());
  ChildProcess second({TRELVO_PROGRAM}, {{"PATH", path}});
  EXPECT_EQ(second.wait(20s), std::optional<int>(0));
  EXPECT_TRUE(log_has("Başka bir kopyadan 'beni göster' sinyali alındı", 10s));
  EXPECT_TRUE(log_has(std::string(POLL_FAILED) + "Ağ hatası: ", 45s));
  service.release();

  // The service is back: the next poll delivers.
  service.add_notification({{"id", 41}, {"type", "task.assigned"}, {"title", "t"}, {"body", "geri"}});
  ASSERT_TRUE(driver->click("Şimdi Kontrol Et"));
  EXPECT_TRUE(eventually([&] { return notify_send->calls().size() == 1; }));
  EXPECT_TRUE(window_exists("Trelvo"));
  EXPECT_TRUE(program->running());
  quit_through_tray();
}

TEST_F(ProgramFaultsTest, UnverifiableCertificateIsANetworkFailureAndTheProgramRuns) {
  FakeService tls(FakeService::https());
  write_config(tls.base_url());
  auth::save_token("stored-token", tls.base_url());
  start();
  EXPECT_TRUE(log_has("Token doğrulanamadı (ağ hatası olabilir): Ağ hatası: "));
  EXPECT_TRUE(log_has(std::string(POLL_FAILED) + "Ağ hatası: "));
  EXPECT_TRUE(log_has("Tek kullanımlık web oturum linki alınamadı"));
  // Nothing reached the service: the handshake failed before any request.
  EXPECT_TRUE(tls.requests().empty());
  // The stored token is kept for the next start.
  EXPECT_EQ(auth::load_token(tls.base_url()), std::optional<std::string>("stored-token"));
  quit_through_tray();
}

TEST_F(ProgramFaultsTest, MissingNotifySendGivesOneLinePerNotificationAndPollingGoesOn) {
  auto empty_bin = home() / "empty-bin";
  fs::create_directories(empty_bin);
  path = empty_bin.string();
  service.add_notification({{"id", 1}, {"title", "a"}, {"body", "a"}});
  service.add_notification({{"id", 2}, {"title", "b"}, {"body", "b"}});
  auth::save_token(service.issue_token(), service.base_url());
  start();
  const std::string missing = "notify-send bulunamadı";
  ASSERT_TRUE(eventually([&] { return log_count(missing) == 2; }));
  auto driver = tray();
  ASSERT_TRUE(driver);
  service.add_notification({{"id", 3}, {"title", "c"}, {"body", "c"}});
  poll_now_expecting(*driver, missing);
  EXPECT_EQ(log_count(missing), 3u);
  EXPECT_TRUE(eventually([&] {
    return read_file(config_home() / "TrelvoDesktop/config.json").find("\"last_notification_id\": 3") !=
           std::string::npos;
  }));
  quit_through_tray();
}

TEST_F(ProgramFaultsTest, HangingNotifySendIsCutPerNotificationAndGetsHostileTextAsOneArgument) {
  // notify-send records its arguments and then hangs.
  auto hang_bin = home() / "hang-bin";
  write_file(hang_bin / "notify-send", "#!/bin/bash\n\"" + (notify_send->bin_dir() / "notify-send").string() +
                                           "\" \"$@\"\nsleep 120\n");
  fs::permissions(hang_bin / "notify-send", fs::perms::owner_all);
  path = hang_bin.string() + ":" + std::getenv("PATH");

  const std::string marker = (home() / "pwned").string();
  const std::string hostile = "$(touch " + marker + "1) `touch " + marker + "2`; touch " + marker +
                              "3 | touch " + marker + "4 && ' \" \\ -- --help";
  // No notification server answers here: the body is escaped as for one that reads markup.
  const std::string shown = notifier::notify_send_text(hostile, true);
  service.add_notification({{"id", 5}, {"type", "task.due"}, {"title", "x"}, {"body", hostile}});
  service.add_notification({{"id", 6}, {"type", "task.due"}, {"title", "y"}, {"body", "ikinci"}});
  auth::save_token(service.issue_token(), service.base_url());
  start();

  // While the first one hangs, the program's children are looked at: notify-send was started
  // directly with its arguments, and nothing through a shell's -c.
  ASSERT_TRUE(eventually([&] { return notify_send->calls().size() == 1; }, 30s));
  std::vector<std::vector<std::string>> children;
  ASSERT_TRUE(eventually([&] {
    children = children_of(program->pid());
    for (const auto& argv : children)
      for (const auto& arg : argv)
        if (arg.ends_with("hang-bin/notify-send")) return true;
    return false;
  }));
  for (const auto& argv : children) {
    std::string name = fs::path(argv[0]).filename();
    bool shell = name == "sh" || name == "bash" || name == "dash";
    EXPECT_FALSE(shell && argv.size() > 1 && argv[1] == "-c") << argv[0] << " " << argv[1];
    if (shell && argv.size() > 1 && argv[1].ends_with("hang-bin/notify-send")) {
      // The interpreter of the script, then exactly the program's argument vector.
      EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()),
                (std::vector<std::string>{"--app-name", "Trelvo", "--",
                                          "Trelvo - ⏰ Görev Teslim Tarihi Yaklaştı", shown}));
    }
  }

  // Each hanging notification costs one line at the tool's time limit; the second is tried.
  const std::string failed = "Bildirim gösterilirken hata oluştu (type=task.due, id=";
  EXPECT_TRUE(eventually([&] { return log_count(failed) == 2; }, 60s));
  auto calls = notify_send->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].back(), shown);
  EXPECT_EQ(calls[1].back(), "ikinci");
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(fs::exists(marker + std::to_string(i))) << i;
  // Polling goes on.
  auto driver = tray();
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->click("Şimdi Kontrol Et"));
  EXPECT_EQ(service.wait_for_requests("/api/notifications/poll", 2, 30), 2u);
  quit_through_tray();
}

// Detaches a mount of the test's own at the end of the scope.
struct MountGuard {
  fs::path target;
  bool active = false;
  ~MountGuard() {
    if (active) ::umount2(target.c_str(), MNT_DETACH);
  }
};

TEST_F(ProgramFaultsTest, ReadOnlyConfigDirectoryCostsAWarningPerPollButNoNotificationTwice) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  auto dir = config_home() / "TrelvoDesktop";
  // Root ignores permission bits; a read-only bind mount holds even for root.
  MountGuard mount{dir, ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0};
  if (!mount.active) GTEST_SKIP() << "mount refused here";
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

  service.add_notification({{"id", 1}, {"title", "a"}, {"body", "bir"}});
  service.add_notification({{"id", 2}, {"title", "b"}, {"body", "iki"}});
  auth::save_token(service.issue_token(), service.base_url());
  start();
  // The warning of a failed poll, with the save's own description.
  const std::string save_failed = "config.json.tmp oluşturulamadı (";
  const std::string read_only = "): dosya sistemi salt okunur";
  ASSERT_TRUE(log_has(save_failed));
  EXPECT_TRUE(log_has(read_only, 1s));
  EXPECT_EQ(log_count(POLL_FAILED), 1u);
  EXPECT_EQ(notify_send->calls().size(), 2u);
  auto driver = tray();
  ASSERT_TRUE(driver);
  // The id moved on in memory: the next poll asks after it and shows nothing again.
  ASSERT_TRUE(driver->click("Şimdi Kontrol Et"));
  EXPECT_EQ(service.wait_for_requests("/api/notifications/poll", 2, 30), 2u);
  EXPECT_NE(service.requests().back()["query"].get<std::string>().find("after_id=2"), std::string::npos);
  service.add_notification({{"id", 3}, {"title", "c"}, {"body", "üç"}});
  poll_now_expecting(*driver, save_failed);
  EXPECT_EQ(notify_send->calls().size(), 3u);
  EXPECT_TRUE(window_exists("Trelvo"));
  quit_through_tray();
  EXPECT_NE(read_file(dir / "config.json").find("\"poll_interval_seconds\": 3600"), std::string::npos);
}

// The poll and the link request both hang: sign-out and quit still finish within the poll
// thread's 5-second join, with room for a slow machine.
TEST_F(ProgramFaultsTest, SignOutAndQuitFinishWhileThePollAndTheLinkRequestHang) {
  service.hang("/api/notifications/poll", 120);
  service.hang("/api/desktop/sso-link", 120);
  auth::save_token(service.issue_token(), service.base_url());
  start();
  auto driver = tray();
  ASSERT_TRUE(driver);
  // The link request does not wait for the first poll: both hang at the service at once (well
  // before the client's time-out of 20 s would free a shared connection), and the badge of
  // that first poll shows.
  ASSERT_TRUE(eventually([&] {
    return request_count("/api/notifications/poll") >= 1 &&
           request_count("/api/desktop/sso-link") >= 1;
  }, 10s));
  EXPECT_EQ(driver->string_property("Title"), "Trelvo - Bagli (kontrol ediliyor...)");
  auto signed_out = std::chrono::steady_clock::now();
  ASSERT_TRUE(driver->click("Çıkış Yap (hesabı değiştir)"));
  ASSERT_TRUE(eventually([&] { return window_exists("Trelvo - Giriş Yap"); }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - signed_out, 12s);
  EXPECT_FALSE(auth::load_token(service.base_url()));
  program.reset();

  auth::save_token(service.issue_token(), service.base_url());
  auto before = request_count("/api/notifications/poll") + request_count("/api/desktop/sso-link");
  start();
  driver = tray();
  ASSERT_TRUE(driver);
  ASSERT_TRUE(eventually([&] {
    return request_count("/api/notifications/poll") + request_count("/api/desktop/sso-link") > before;
  }));
  auto quit = std::chrono::steady_clock::now();
  ASSERT_TRUE(driver->click("Uygulamayı Kapat"));
  EXPECT_EQ(program->wait(30s), std::optional<int>(0));
  EXPECT_LT(std::chrono::steady_clock::now() - quit, 12s);
  EXPECT_TRUE(log_has("Trelvo Masaüstü Bildirim Uygulaması kapatıldı.", 1s));
  service.release();
}

constexpr const char* PRIVATE_BUS_VARIABLE = "TRELVO_FAULTS_PRIVATE_BUS";

// GDBus keeps one session connection per process, so a case on another bus runs in a child of
// this program that was given that bus from its start: a bus of the test's own with no service
// activation, so that nothing starts a Secret Service behind the test's back. With
// `silent_store`, a Secret Service that owns its name and never answers is on it.
void run_on_private_bus(const fs::path& dir, const std::string& test_name, bool silent_store) {
  auto bus = dir / "bus";
  write_file(dir / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:path=" + bus.string() +
                 "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
                 "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n");
  ChildProcess daemon({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(bus); }));
  std::string address = "unix:path=" + bus.string();
  std::optional<ChildProcess> store;
  if (silent_store) {
    store.emplace(std::vector<std::string>{TRELVO_SILENT_SECRET_SERVICE},
                  std::map<std::string, std::optional<std::string>>{{"DBUS_SESSION_BUS_ADDRESS", address}},
                  dir / "store.out");
    ASSERT_TRUE(eventually([&] { return read_file(dir / "store.out").find("ready") != std::string::npos; }));
  }
  auto self = fs::read_symlink("/proc/self/exe").string();
  ChildProcess inner({self, "--gtest_filter=ProgramFaultsTest." + test_name},
                     {{PRIVATE_BUS_VARIABLE, address}, {"DBUS_SESSION_BUS_ADDRESS", address}},
                     dir / "inner.out");
  auto status = inner.wait(240s);
  auto output = read_file(dir / "inner.out");
  // A hung inner test is killed at the end of this scope; its program dies with it.
  EXPECT_EQ(status, std::optional<int>(0)) << (status ? "" : "did not end within 240 s\n") << output;
  // Ran, and was not skipped.
  EXPECT_NE(output.find("[       OK ] ProgramFaultsTest." + test_name), std::string::npos) << output;
}

void ProgramFaultsTest::sign_in_with_memory_token() {
  auto started = std::chrono::steady_clock::now();
  start();
  sign_in_through_dialog(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
  EXPECT_TRUE(log_has("Sistem anahtarlığına (keyring) yazılamadı"));
  ASSERT_TRUE(log_has(std::string("Giriş başarılı: ") + FakeService::DEMO_EMAIL));

  // The session uses the token that the sign-in returned, held in memory only.
  ASSERT_EQ(service.wait_for_requests("/api/notifications/poll", 1, 30), 1u);
  std::string issued;
  for (const auto& r : service.requests())
    if (r["path"] == "/api/notifications/poll" && r["token"].is_string()) issued = r["token"];
  EXPECT_FALSE(issued.empty());
  auto driver = tray();
  ASSERT_TRUE(driver);
  service.add_notification({{"id", 2}, {"title", "t"}, {"body", "bellekte"}});
  ASSERT_TRUE(driver->click("Şimdi Kontrol Et"));
  EXPECT_TRUE(eventually([&] { return notify_send->calls().size() == 1; }));
  quit_through_tray();
  // Start, sign-in, session and quit: each store call is bounded, so the whole stays far below
  // a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);
}

// No Secret Service at all: the program signs in, keeps the token in memory and runs its
// session, and nothing waits on the missing store.
TEST_F(ProgramFaultsTest, WithoutASecretServiceTheSessionRunsOnTheMemoryToken) {
  if (!std::getenv(PRIVATE_BUS_VARIABLE))
    return run_on_private_bus(home(), "WithoutASecretServiceTheSessionRunsOnTheMemoryToken", false);
  ASSERT_TRUE(watcher.owns_name());
  sign_in_with_memory_token();
}

// A Secret Service that never answers: every call gives up at the store's bound and the program
// goes on as without one.
TEST_F(ProgramFaultsTest, WithAHangingSecretServiceTheSessionRunsOnTheMemoryToken) {
  if (!std::getenv(PRIVATE_BUS_VARIABLE))
    return run_on_private_bus(home(), "WithAHangingSecretServiceTheSessionRunsOnTheMemoryToken", true);
  ASSERT_TRUE(watcher.owns_name());
  sign_in_with_memory_token();
  EXPECT_GE(log_count("Sistem anahtarlığı okunamadı"), 1u);
}

// Every regular file below `root` that holds one of the secrets, leaving out `spared`.
std::vector<std::string> files_holding(const fs::path& root, const fs::path& spared,
                                       const std::vector<std::string>& secrets) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->path() == spared) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& secret : secrets)
      if (!secret.empty() && bytes.find(secret) != std::string::npos)
        found.push_back(it->path().string() + " holds \"" + secret + "\"");
  }
  return found;
}

TEST_F(ProgramFaultsTest, AfterASessionNoSecretIsLeftOutsideTheKeyringAndTheWebViewStorage) {
  // A password of its own, so that nothing else in a file can look like it.
  const std::string password = "Gizli-Parola-8431";
  service.set_credentials(FakeService::DEMO_EMAIL, password);
  start();
  sign_in_through_dialog(FakeService::DEMO_EMAIL, password);
  ASSERT_TRUE(log_has(std::string("Giriş başarılı: ") + FakeService::DEMO_EMAIL));
  ASSERT_TRUE(eventually([&] { return request_count("/sso/") >= 1 && request_count("/") >= 2; }));
  service.add_notification({{"id", 9}, {"title", "n"}, {"body", "gövde"}});
  auto driver = tray();
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->click("Şimdi Kontrol Et"));
  ASSERT_TRUE(eventually([&] { return notify_send->calls().size() == 1; }));
  quit_through_tray();

  auto token = auth::load_token(service.base_url());
  ASSERT_TRUE(token);
  std::set<std::string> secrets{*token, password};
  for (const auto& r : service.requests()) {
    std::string p = r.value("path", "");
    if (p.rfind("/sso/", 0) == 0) {
      secrets.insert(p.substr(5));                      // the one-time code
      secrets.insert(service.base_url() + p);           // the whole link
    }
    if (r["token"].is_string()) secrets.insert(r["token"].get<std::string>());
  }
  std::vector<std::string> list(secrets.begin(), secrets.end());
  auto leaks = files_holding(home(), data_home() / "TrelvoDesktop/webview_data", list);
  EXPECT_TRUE(leaks.empty()) << [&] {
    std::string all;
    for (const auto& leak : leaks) all += leak + "\n";
    return all;
  }();
  auto log = log_text();
  for (const auto& secret : list) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace trelvo::test
