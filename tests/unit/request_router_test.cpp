// Where the requests of other starts go while the program starts, checks its token, shows its
// sign-in dialog, sets up a session or runs one.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/app.hpp"
#include "support/log_capture.hpp"

namespace trelvo::app {
namespace {

namespace si = single_instance;
using Kind = si::Request::Kind;
using trelvo::log::Level;

si::Request request(Kind kind, std::optional<std::string> url = std::nullopt) {
  si::Request made;
  made.kind = kind;
  made.url = std::move(url);
  return made;
}

class RequestRouterTest : public ::testing::Test {
 protected:
  si::RequestHandler recorder() {
    return [this](const si::Request& r) { seen.push_back(r); };
  }

  std::shared_ptr<Event> exit_requested = std::make_shared<Event>();
  RequestRouter router{exit_requested};
  std::vector<si::Request> seen;
};

TEST_F(RequestRouterTest, ASessionBeingSetUpGetsTheQuitOnceItIsBuiltAndNothingElse) {
  router.handle(request(Kind::show, "https://trelvo.example/1"));
  router.handle(request(Kind::logout));
  router.handle(request(Kind::quit));
  EXPECT_TRUE(exit_requested->is_set());
  router.session_ready(recorder());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, Kind::quit);
}

TEST_F(RequestRouterTest, ASessionGetsTheHeldSignOutThenTheLastPageAskedFor) {
  log::ScopedCapture capture;
  router.handle(request(Kind::show, "https://trelvo.example/1"));
  router.handle(request(Kind::show, "https://trelvo.example/2"));
  router.handle(request(Kind::show));  // a plain show keeps the page asked for before it
  router.handle(request(Kind::logout));
  router.handle(request(Kind::poll_now));
  EXPECT_EQ(capture.count(Level::info, "Çalışan bir oturum yok; 'CHECK' isteği yok sayıldı."), 1u);
  router.session_ready(recorder());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, Kind::logout);
  EXPECT_EQ(seen[1].kind, Kind::show);
  EXPECT_EQ(seen[1].url, "https://trelvo.example/2");

  // Then everything goes straight to it, until it has ended.
  router.handle(request(Kind::poll_now));
  EXPECT_EQ(seen.size(), 3u);
  router.session_ended();
  router.handle(request(Kind::poll_now));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_FALSE(exit_requested->is_set());
}

TEST_F(RequestRouterTest, TheDialogIsPresentedOrCancelledAndASignOutOnlySaysSo) {
  log::ScopedCapture capture;
  int presented = 0;
  int cancelled = 0;
  router.handle(request(Kind::logout));  // before the dialog: what the dialog is already
  router.dialog_opened([&] { ++presented; }, [&] { ++cancelled; });
  router.handle(request(Kind::show, "https://trelvo.example/3"));
  router.handle(request(Kind::logout));
  EXPECT_EQ(presented, 1);
  EXPECT_EQ(capture.count(Level::info,
                          "Giriş penceresi açık; 'LOGOUT' isteğinin yapacağı bir şey yok."),
            1u);
  router.handle(request(Kind::quit));
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(exit_requested->is_set());
  router.dialog_closed();

  // The page asked for while the dialog was up goes to the session that follows it.
  exit_requested = std::make_shared<Event>();
  RequestRouter next{exit_requested};
  next.dialog_opened([] {}, [] {});
  next.handle(request(Kind::show, "https://trelvo.example/3"));
  next.dialog_closed();
  next.session_ready(recorder());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].url, "https://trelvo.example/3");
}

TEST_F(RequestRouterTest, AQuitBeforeTheDialogCancelsItAsItOpens) {
  router.handle(request(Kind::quit));
  int cancelled = 0;
  router.dialog_opened([] {}, [&] { ++cancelled; });
  EXPECT_EQ(cancelled, 1);
}

TEST_F(RequestRouterTest, RequestsFromAnotherThreadDuringTheHandOverReachTheSession) {
  std::atomic<int> served = 0;
  std::thread sender([&] {
    for (int i = 0; i < 2000; ++i) router.handle(request(Kind::logout));
  });
  router.session_ready([&](const si::Request&) { ++served; });
  sender.join();
  // Held sign-outs come as one; each later one is its own.
  EXPECT_GE(served.load(), 1);
  EXPECT_LE(served.load(), 2000);
  int before = served;
  router.handle(request(Kind::logout));
  EXPECT_EQ(served.load(), before + 1);
}

}  // namespace
}  // namespace trelvo::app
