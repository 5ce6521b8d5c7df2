// The real program driven as the launcher's menu, toast clicks and scripts drive it: requests
// that arrive while it starts, checks its token, shows its sign-in dialog or loads its first
// page, and a token that the service stops accepting while the program runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>

#include "support/program_fixture.hpp"
#include "core/auth.hpp"
#include "core/single_instance.hpp"

namespace trelvo::test {
namespace {

namespace si = single_instance;
using namespace std::chrono_literals;

constexpr std::uint16_t PORT = si::DEFAULT_PORT;
constexpr const char* NO_SESSION = "Çalışan bir oturum yok;";

class RequestsTest : public ProgramFixture {
 protected:
  void send(si::Request::Kind kind, std::optional<std::string> url = std::nullopt) {
    si::Request request;
    request.kind = kind;
    request.url = std::move(url);
    ASSERT_TRUE(si::send_request(PORT, request, 10.0));
  }
  void show(const std::string& url) { send(si::Request::Kind::show, url); }

  // The launcher as the desktop's menu runs it, beside the running program.
  int launcher(const std::string& option) {
    ChildProcess launched({TRELVO_PROGRAM, option}, {{"PATH", path}});
    return launched.wait(30s).value_or(-1);
  }

  // The pages the window asked the service for, in order: no API calls, no icons.
  std::vector<std::string> pages() const {
    std::vector<std::string> found;
    for (const auto& r : service.requests()) {
      std::string path = r.value("path", "");
      if (path.rfind("/api/", 0) != 0 && path != "/favicon.ico") found.push_back(path);
    }
    return found;
  }

  std::string dialog_id() {
    std::string id;
    eventually([&] { return !(id = window_id("Trelvo - Giriş Yap")).empty(); }, 30s);
    return id;
  }
};

// The window signs in first, then opens what was asked for meanwhile, with the session's cookie.
void expect_signed_in_then(const std::vector<std::string>& pages, const std::string& target) {
  ASSERT_GE(pages.size(), 3u) << ::testing::PrintToString(pages);
  EXPECT_EQ(pages[0].rfind("/sso/", 0), 0u) << ::testing::PrintToString(pages);
  EXPECT_EQ(pages[1], "/") << ::testing::PrintToString(pages);
  EXPECT_EQ(pages.back(), target) << ::testing::PrintToString(pages);
  EXPECT_EQ(std::count(pages.begin(), pages.end(), target), 1) << ::testing::PrintToString(pages);
}

TEST_F(RequestsTest, StartsUnderAFloodOfQuitAndLogoutNeverCrashAndAlwaysEndWithZero) {
  // The flood begins as the program starts, as it checks its token, as its session is set up
  // (the link is asked for from the start of its loop) and once it polls.
  const std::string begins_after[] = {"", "/api/me", "/api/desktop/sso-link",
                                      "/api/notifications/poll"};
  for (int round = 0; round < 12; ++round) {
    const std::string& after = begins_after[round % std::size(begins_after)];
    SCOPED_TRACE("round " + std::to_string(round) + " after " + after);
    service.reset_record();
    auth::save_token(service.issue_token(), service.base_url());
    if (!after.empty()) {
      start();
      ASSERT_EQ(service.wait_for_requests(after, 1, 60), 1u);
    }
    std::atomic<bool> flooding = true;
    std::atomic<int> delivered = 0;
    std::thread flood([&] {
      si::Request request;
      for (int i = 0; flooding; ++i) {
        request.kind = i % 3 == 2 ? si::Request::Kind::logout : si::Request::Kind::quit;
        // Refused at once until the program listens.
        if (si::send_request(PORT, request, 1.0)) ++delivered;
        else std::this_thread::yield();
      }
    });
    if (after.empty()) start();
    auto status = program->wait(90s);
    flooding = false;
    flood.join();
    ASSERT_EQ(status, std::optional<int>(0)) << "round " << round;
    EXPECT_GT(delivered.load(), 0);
    EXPECT_TRUE(log_has("Trelvo Masaüstü Bildirim Uygulaması kapatıldı.", 1s));
    ASSERT_TRUE(eventually([] { return !port_has_listener(PORT); }, 30s));
    program.reset();
    std::filesystem::remove(state_home() / "TrelvoDesktop/log/trelvo-desktop.log");
  }
}

TEST_F(RequestsTest, APageAskedForWhileTheFirstPageLoadsOpensAfterIt) {
  auth::save_token(service.issue_token(), service.base_url());
  service.hang("/", 120);
  start();
  ASSERT_EQ(service.wait_for_requests("/", 1, 60), 1u);
  show(service.base_url() + "/tasks/7");
  ASSERT_TRUE(log_has("Başka bir kopyadan 'beni göster' sinyali alındı (url=" + service.base_url() +
                      "/tasks/7)."));
  // The service holds the first page for three seconds: the page asked for must not overtake it.
  EXPECT_FALSE(eventually([&] { return !requests_to("/tasks/7").empty(); }, 3s));
  service.release();
  ASSERT_TRUE(eventually([&] { return !requests_to("/tasks/7").empty(); }));
  expect_signed_in_then(pages(), "/tasks/7");
  EXPECT_NE(requests_to("/tasks/7")[0]["cookie"].get<std::string>().find("trelvo_session="),
            std::string::npos);

  // Once the first page is there, a page opens at once; a link relative to the service too.
  show("/tasks/8");
  EXPECT_TRUE(eventually([&] { return !requests_to("/tasks/8").empty(); }));
  EXPECT_EQ(log_count("Hizmet adresi dışındaki hedef açılmadı"), 0u);
  quit_through_tray();
}

TEST_F(RequestsTest, DuringTheFirstSignInDialogASignOutDoesNothingAndAPageWaitsForTheSession) {
  start();
  ASSERT_FALSE(dialog_id().empty());
  send(si::Request::Kind::logout);
  EXPECT_TRUE(log_has("Giriş penceresi açık; 'LOGOUT' isteğinin yapacağı bir şey yok."));
  show(service.base_url() + "/tasks/5");
  show("/tasks/9");  // the last one asked for wins
  sign_in_through_dialog(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
  ASSERT_TRUE(eventually([&] { return !requests_to("/tasks/9").empty(); }));
  expect_signed_in_then(pages(), "/tasks/9");
  EXPECT_TRUE(requests_to("/tasks/5").empty());
  EXPECT_TRUE(auth::load_token(service.base_url()));
  EXPECT_EQ(log_count(NO_SESSION), 0u);
  quit_through_tray();
}

TEST_F(RequestsTest, SignOutFromTheMenuWithoutAProgramForgetsTheTokenAndQuitCancelsTheDialog) {
  auth::save_token(service.issue_token(), service.base_url());
  start({"--logout"});
  ASSERT_FALSE(dialog_id().empty());
  EXPECT_TRUE(log_has("Token sistem anahtarlığından silindi."));
  EXPECT_FALSE(auth::load_token(service.base_url()));
  EXPECT_TRUE(requests_to("/api/me").empty());

  EXPECT_EQ(launcher("--quit"), 0);
  EXPECT_TRUE(log_has("mevcut kopyaya 'QUIT' isteği gönderiliyor."));
  EXPECT_EQ(program->wait(20s), std::optional<int>(0));
  EXPECT_EQ(log_count(NO_SESSION), 0u);
  EXPECT_EQ(log_count("'beni göster' sinyali gönderiliyor"), 0u);

  // Quitting has nothing to end without a running program.
  EXPECT_EQ(launcher("--quit"), 0);
  EXPECT_FALSE(port_has_listener(PORT));
}

TEST_F(RequestsTest, CheckNowFromTheMenuStartsTheProgramAndThenChecks) {
  auth::save_token(service.issue_token(), service.base_url());
  start({"--check-now"});
  ASSERT_EQ(service.wait_for_requests("/api/notifications/poll", 1, 60), 1u);
  auto driver = tray();
  ASSERT_TRUE(driver);
  EXPECT_EQ(launcher("--check-now"), 0);
  EXPECT_TRUE(log_has("mevcut kopyaya 'CHECK' isteği gönderiliyor."));
  EXPECT_EQ(service.wait_for_requests("/api/notifications/poll", 2, 60), 2u);
  quit_through_tray();
}

TEST_F(RequestsTest, AQuitWhileTheStoredTokenIsCheckedEndsBeforeASession) {
  auth::save_token(service.issue_token(), service.base_url());
  service.hang("/api/me", 120);
  start();
  ASSERT_EQ(service.wait_for_requests("/api/me", 1, 60), 1u);
  EXPECT_EQ(launcher("--quit"), 0);
  ASSERT_TRUE(log_has("Başka bir kopyadan 'QUIT' isteği alındı."));
  service.release();
  EXPECT_EQ(program->wait(30s), std::optional<int>(0));
  EXPECT_TRUE(requests_to("/api/desktop/sso-link").empty());
  EXPECT_TRUE(requests_to("/api/notifications/poll").empty());
  EXPECT_TRUE(auth::load_token(service.base_url())) << "a quit keeps the account";
}

// A poll that the service rejects ends the session: the stored token is checked again, and the
// answer decides between a new session and the sign-in dialog.
TEST_F(RequestsTest, ATokenRejectedByAPollEndsTheSessionAndTheCheckDecidesWhatFollows) {
  auto token = service.issue_token();
  auth::save_token(token, service.base_url());
  start();
  ASSERT_EQ(service.wait_for_requests("/api/notifications/poll", 1, 60), 1u);
  auto driver = tray();
  ASSERT_TRUE(driver);

  // A passing fault: the check accepts the token, and a new session polls on.
  service.fail_next("/api/notifications/poll", 1, 401, "{\"message\":\"Yetkisiz\"}",
                    "application/json");
  ASSERT_TRUE(driver->click("Şimdi Kontrol Et"));
  EXPECT_TRUE(log_has("Polling sırasında token geçersiz hale geldi, yeniden giriş istenecek."));
  EXPECT_EQ(service.wait_for_requests("/api/desktop/sso-link", 2, 60), 2u);
  EXPECT_EQ(service.wait_for_requests("/api/notifications/poll", 3, 60), 3u);
  EXPECT_EQ(requests_to("/api/me").size(), 2u);
  EXPECT_FALSE(window_exists("Trelvo - Giriş Yap"));
  EXPECT_TRUE(notify_send->calls().empty());

  // Rejected again a moment later: straight to the dialog, with no check and no new session.
  auto checks = requests_to("/api/me").size();
  service.fail_next("/api/notifications/poll", 1, 401, "{\"message\":\"Yetkisiz\"}",
                    "application/json");
  ASSERT_TRUE(eventually([&] { return (driver = tray()) && driver->click("Şimdi Kontrol Et"); }));
  ASSERT_FALSE(dialog_id().empty());
  EXPECT_EQ(requests_to("/api/me").size(), checks);
  EXPECT_EQ(requests_to("/api/desktop/sso-link").size(), 2u);
  EXPECT_FALSE(auth::load_token(service.base_url()));
  ASSERT_TRUE(eventually([&] { return notify_send->calls().size() == 1; }));
  EXPECT_NE(notify_send->calls()[0].back().find("oturumunuz sona erdi, yeniden giriş yapın"),
            std::string::npos);

  // Signed in again: polling goes on in the new session.
  sign_in_through_dialog(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
  auto polls = requests_to("/api/notifications/poll").size();
  EXPECT_EQ(service.wait_for_requests("/api/notifications/poll", polls + 1, 60), polls + 1);
  quit_through_tray();
}

TEST_F(RequestsTest, ATokenRevokedWhileTheProgramRunsLeadsToTheDialogWithOneNotification) {
  auto token = service.issue_token();
  auth::save_token(token, service.base_url());
  start();
  auto driver = tray();
  ASSERT_TRUE(driver);
  ASSERT_EQ(service.wait_for_requests("/api/notifications/poll", 1, 60), 1u);
  service.revoke_token(token);
  ASSERT_TRUE(driver->click("Şimdi Kontrol Et"));
  ASSERT_FALSE(dialog_id().empty());
  EXPECT_TRUE(log_has("Kayıtlı token artık geçersiz, yeniden giriş isteniyor."));
  EXPECT_FALSE(auth::load_token(service.base_url()));
  EXPECT_FALSE(window_exists("Trelvo"));
  ASSERT_TRUE(eventually([&] { return notify_send->calls().size() == 1; }));
  EXPECT_NE(notify_send->calls()[0].back().find("oturumunuz sona erdi, yeniden giriş yapın"),
            std::string::npos);
  std::string id = dialog_id();
  run_output("xdotool windowfocus --sync " + id + " key Tab Tab Tab space");
  EXPECT_EQ(program->wait(20s), std::optional<int>(0));
  EXPECT_EQ(notify_send->calls().size(), 1u);
}

}  // namespace
}  // namespace trelvo::test
