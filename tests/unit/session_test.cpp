// The poll loop and the target-page rule, with the service and the desktop replaced at the
// session's narrow seams (poll, notify, set_checking); the configuration file is real.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <future>
#include <mutex>
#include <thread>

#include "core/notifier.hpp"
#include "core/session.hpp"
#include "support/fake_service.hpp"
#include "support/program.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "core/log.hpp"

namespace trelvo::session {
namespace {

using namespace std::chrono_literals;

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

api::Notification make(std::int64_t id, std::string title = "t") {
  api::Notification n;
  n.id = id;
  n.title = std::move(title);
  return n;
}

class PollTest : public test::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    context.config = std::make_shared<config::AppConfig>();
    context.token = "tok";
    context.min_checking_visible = 0ms;
    context.notify = [this](const api::Notification& n) {
      recorder.add("notify " + std::to_string(n.id) + n.title + " seen_id=" +
                   std::to_string(context.config->last_notification_id()));
    };
    context.set_checking = [this](bool on) { recorder.add(on ? "badge on" : "badge off"); };
  }

  PollContext context;
  Recorder recorder;
};

TEST_F(PollTest, ShowsInIdOrderSavingWhatWasShownThenStoresTheLastId) {
  context.poll = [](const std::string& token, std::int64_t after_id) {
    EXPECT_EQ(token, "tok");
    EXPECT_EQ(after_id, 0);
    return api::PollResult{{make(7), make(5, "a"), make(6), make(5, "b")}, 9, {}};
  };
  poll_once(context);
  // The first id shown is written at once, the next ones not within the same second.
  EXPECT_EQ(recorder.snapshot(),
            (std::vector<std::string>{"badge on", "notify 5a seen_id=0", "notify 5b seen_id=5",
                                      "notify 6t seen_id=5", "notify 7t seen_id=5", "badge off"}));
  EXPECT_EQ(context.config->last_notification_id(), 9);
  EXPECT_TRUE(std::filesystem::exists(config::config_file()));
}

TEST_F(PollTest, LastIdThatIsZeroOrNotGreaterLeavesTheStoredIdAtTheShownOne) {
  context.config->update_last_notification_id(7);
  for (std::int64_t last_id : {0, 5, 7}) {
    std::filesystem::remove(config::config_file());
    context.poll = [last_id](const std::string&, std::int64_t after_id) {
      EXPECT_EQ(after_id, 7);
      return api::PollResult{{}, last_id, {}};
    };
    poll_once(context);
    EXPECT_EQ(context.config->last_notification_id(), 7) << last_id;
    EXPECT_FALSE(std::filesystem::exists(config::config_file())) << last_id;
  }
  // What has been shown is not shown again, whatever the response's last id says.
  context.poll = [](const std::string&, std::int64_t) { return api::PollResult{{make(8)}, 5, {}}; };
  poll_once(context);
  EXPECT_EQ(context.config->last_notification_id(), 8);
  EXPECT_EQ(config::AppConfig::load()->last_notification_id(), 8);
}

TEST_F(PollTest, AFloodShowsTwentyAndOneSummaryAndTheIdMovesPastAll) {
  std::vector<api::Notification> many;
  for (std::int64_t id = 1000; id >= 1; --id) many.push_back(make(id));
  context.poll = [&](const std::string&, std::int64_t) { return api::PollResult{many, 1000, {}}; };
  std::vector<api::Notification> shown;
  context.notify = [&](const api::Notification& n) { shown.push_back(n); };
  poll_once(context);
  ASSERT_EQ(shown.size(), MAX_SHOWN_PER_POLL + 1);
  for (std::size_t i = 0; i < MAX_SHOWN_PER_POLL; ++i) EXPECT_EQ(shown[i].id, static_cast<int>(i) + 1);
  EXPECT_EQ(shown.back().body, "ve 980 bildirim daha");
  EXPECT_EQ(notifier::label_for(shown.back()), notifier::DEFAULT_LABEL);
  EXPECT_EQ(config::AppConfig::load()->last_notification_id(), 1000);

  // Twenty exactly need no summary; twenty-one give "ve 1 bildirim daha".
  for (std::size_t count : {MAX_SHOWN_PER_POLL, MAX_SHOWN_PER_POLL + 1}) {
    many.resize(count);
    shown.clear();
    poll_once(context);
    EXPECT_EQ(shown.size(), count) << count;
    EXPECT_EQ(shown.back().body == "ve 1 bildirim daha", count > MAX_SHOWN_PER_POLL) << count;
  }
}

TEST_F(PollTest, AStopWhileShowingKeepsWhatWasShown) {
  context.poll = [](const std::string&, std::int64_t) {
    return api::PollResult{{make(1), make(2), make(3), make(4)}, 4, {}};
  };
  context.notify = [this](const api::Notification& n) {
    if (n.id == 2) context.stop_event->set();
  };
  poll_once(context);
  EXPECT_EQ(config::AppConfig::load()->last_notification_id(), 2);
}

TEST_F(PollTest, TheTrayTitleFollowsWhatThePollFound) {
  std::vector<tray::ServiceState> states;
  context.set_service_state = [&](tray::ServiceState s) { states.push_back(s); };
  std::vector<std::function<api::PollResult()>> answers{
      [] { return api::PollResult{}; },
      [] () -> api::PollResult { throw api::ApiError("Ağ hatası: bağlantı reddedildi"); },
      [] () -> api::PollResult { throw api::ApiError("Sunucu hatası", 502); },
      [] { return api::PollResult{}; },
      [] () -> api::PollResult { throw api::AuthError(); },
  };
  for (auto& answer : answers) {
    context.poll = [&](const std::string&, std::int64_t) { return answer(); };
    poll_once(context);
  }
  using S = tray::ServiceState;
  EXPECT_EQ(states, (std::vector<S>{S::connected, S::unreachable, S::failing, S::connected,
                                    S::sign_in_needed}));
  EXPECT_STREQ(tray::title_for(S::connected), "Trelvo - Bagli");
  EXPECT_STREQ(tray::title_for(S::unreachable), "Trelvo - Baglanti yok");
  EXPECT_STREQ(tray::title_for(S::sign_in_needed), "Trelvo - Giris gerekli");
}

TEST_F(PollTest, FailuresAreLoggedAndOnlyARejectedTokenStopsPolling) {
  struct Case {
    std::function<void()> fail;
    log::Level level;
    std::string text;
    bool stops;
  };
  std::vector<Case> cases{
      {[] { throw api::AuthError(); }, log::Level::info,
       "Polling sırasında token geçersiz hale geldi, yeniden giriş istenecek.", true},
      {[] { throw api::ApiError("Ağ hatası: bağlantı reddedildi"); }, log::Level::warning,
       "Bildirim yoklaması başarısız (geçici olabilir): Ağ hatası: bağlantı reddedildi", false},
      {[] { throw std::runtime_error("disk dolu"); }, log::Level::warning,
       "Bildirim yoklaması başarısız (geçici olabilir): disk dolu", false},
  };
  for (auto& c : cases) {
    PollContext fresh = context;
    fresh.stop_event = std::make_shared<Event>();
    fresh.wake_event = std::make_shared<Event>();
    fresh.relogin_requested = std::make_shared<Event>();
    fresh.poll = [&](const std::string&, std::int64_t) -> api::PollResult { c.fail(); return {}; };
    log::ScopedCapture capture;
    poll_once(fresh);
    EXPECT_EQ(capture.count(c.level, c.text), 1u) << c.text;
    EXPECT_EQ(fresh.stop_event->is_set(), c.stops);
    EXPECT_EQ(fresh.wake_event->is_set(), c.stops);
    EXPECT_EQ(fresh.relogin_requested->is_set(), c.stops);
    EXPECT_EQ(recorder.snapshot().back(), "badge off");
  }
}

TEST_F(PollTest, BadgeStaysOnForTheMinimumTime) {
  context.min_checking_visible = 600ms;
  context.poll = [](const std::string&, std::int64_t) { return api::PollResult{{}, 0, {}}; };
  auto started = std::chrono::steady_clock::now();
  poll_once(context);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
}

TEST_F(PollTest, LoopPollsAtOnceThenOnlyOnWakeAndEndsOnStop) {
  context.poll_interval = std::chrono::hours(1);
  std::atomic<int> polls{0};
  std::promise<void> second_poll_started;
  std::promise<void> release_second;
  auto release = release_second.get_future().share();
  std::promise<void> third_poll_done;
  context.poll = [&](const std::string&, std::int64_t) {
    int n = ++polls;
    if (n == 2) {
      second_poll_started.set_value();
      release.wait();
    }
    if (n == 3) third_poll_done.set_value();
    return api::PollResult{{}, 0, {}};
  };
  std::thread loop([&] { poll_loop(context); });

  // The first poll starts at once; the next waits for a wake request.
  while (polls.load() < 1) std::this_thread::yield();
  context.wake_event->set();
  ASSERT_EQ(second_poll_started.get_future().wait_for(10s), std::future_status::ready);
  // Several wake requests during a poll lead to exactly one more poll right after it.
  context.wake_event->set();
  context.wake_event->set();
  release_second.set_value();
  ASSERT_EQ(third_poll_done.get_future().wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(polls.load(), 3);

  // A stop during the wait ends the loop without another poll.
  context.stop_event->set();
  context.wake_event->set();
  loop.join();
  EXPECT_EQ(polls.load(), 3);
}

TEST_F(PollTest, ANetworkWakeKeepsTheFloorWhileCheckNowDoesNot) {
  for (auto gap : {400ms, 3600000ms}) {
    SCOPED_TRACE(gap.count());
    PollContext fresh = context;
    fresh.stop_event = std::make_shared<Event>();
    fresh.wake_event = std::make_shared<Event>();
    fresh.network_wake = std::make_shared<Event>();
    fresh.poll_interval = std::chrono::hours(1);
    fresh.min_wake_gap = gap;
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> starts;
    fresh.poll = [&](const std::string&, std::int64_t) {
      std::lock_guard lock(mutex);
      starts.push_back(std::chrono::steady_clock::now());
      return api::PollResult{};
    };
    auto polls = [&] {
      std::lock_guard lock(mutex);
      return starts.size();
    };
    std::thread loop([&] { poll_loop(fresh); });
    ASSERT_TRUE(test::eventually([&] { return polls() == 1; }));
    // The network comes back at once after the first poll.
    fresh.network_wake->set();
    fresh.wake_event->set();
    if (gap == 400ms) {
      ASSERT_TRUE(test::eventually([&] { return polls() == 2; }));
      std::lock_guard lock(mutex);
      EXPECT_GE(starts[1] - starts[0], 400ms);
    } else {
      // Within the gap only the user's check-now polls.
      EXPECT_FALSE(test::eventually([&] { return polls() == 2; }, 300ms));
      fresh.wake_event->set();
      EXPECT_TRUE(test::eventually([&] { return polls() == 2; }));
    }
    fresh.stop_event->set();
    fresh.wake_event->set();
    loop.join();
  }
}

// The real client against the fake service: what a poll of the wire leads to.
class PollServiceTest : public PollTest {
 protected:
  void SetUp() override {
    PollTest::SetUp();
    context.token = service.issue_token();
    context.poll = [this](const std::string& token, std::int64_t after_id) {
      return client.poll_notifications(token, after_id);
    };
  }

  test::FakeService service;
  api::TrelvoApiClient client{service.base_url()};
};

TEST_F(PollServiceTest, AnUnreadableRecordIsSkippedAndTheOthersAreShown) {
  struct Case {
    nlohmann::json unreadable;
    std::string named;  // what its warning names
  } cases[] = {
      {{{"id", 3}, {"created_at", 1700000000}}, "id 3): Sunucu yanıtı beklenen biçimde değil: bildirimde \"created_at\""},
      {{{"id", 3}, {"title", nlohmann::json::object()}}, "id 3): Sunucu yanıtı beklenen biçimde değil: bildirimde \"title\""},
      {{{"id", 3}, {"data", {{"url", 7}}}}, "id 3): Sunucu yanıtı beklenen biçimde değil: bildirim verisinde \"url\""},
      {{{"id", "x3"}, {"title", "a"}}, "id \"x3\")"},
      {{{"id", nullptr}, {"title", "a"}}, "id null)"},
      {{{"id", 2.5}, {"title", "a"}}, "id 2.5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unreadable.dump());
    service.reset();
    recorder.events.clear();
    context.config = std::make_shared<config::AppConfig>();
    context.token = service.issue_token();
    service.control("POST", "/control/notifications", c.unreadable);
    service.add_notification({{"id", 5}, {"title", "iyi"}});
    log::ScopedCapture capture;
    poll_once(context);
    EXPECT_EQ(recorder.snapshot(),
              (std::vector<std::string>{"badge on", "notify 5iyi seen_id=0", "badge off"}));
    EXPECT_EQ(capture.count(log::Level::warning, "Okunamayan bildirim atlandı"), 1u);
    EXPECT_EQ(capture.count(log::Level::warning, "Okunamayan bildirim atlandı (" + c.named), 1u);
    EXPECT_EQ(context.config->last_notification_id(), 5);
  }
}

TEST_F(PollServiceTest, APollWhoseSessionEndedShowsAndWritesNothing) {
  service.add_notification({{"id", 4}, {"title", "geç"}});
  service.delay("/api/notifications/poll", 0.5);
  std::thread poller([this] { poll_once(context); });
  ASSERT_EQ(service.wait_for_requests("/api/notifications/poll"), 1u);
  // Sign-out while the answer is on its way.
  context.stop_event->set();
  context.wake_event->set();
  poller.join();
  EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"badge on", "badge off"}));
  EXPECT_EQ(context.config->last_notification_id(), 0);
  EXPECT_FALSE(std::filesystem::exists(config::config_file()));
}

TEST_F(PollServiceTest, AQuitInASlowBatchThenARestartShowsNoneTwice) {
  for (int id = 1; id <= 10; ++id) service.add_notification({{"id", id}, {"title", "n"}});
  std::vector<std::int64_t> shown;
  context.notify = [&](const api::Notification& n) {
    // A slow desktop, and the quit comes while the fourth is on its way.
    std::this_thread::sleep_for(50ms);
    shown.push_back(n.id);
    if (n.id == 4) {
      context.stop_event->set();
      context.wake_event->set();
    }
  };
  poll_once(context);
  ASSERT_EQ(shown, (std::vector<std::int64_t>{1, 2, 3, 4}));

  // The next start reads the file anew.
  PollContext restarted = context;
  restarted.config = config::AppConfig::load();
  restarted.stop_event = std::make_shared<Event>();
  restarted.wake_event = std::make_shared<Event>();
  poll_once(restarted);
  EXPECT_EQ(shown, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(config::AppConfig::load()->last_notification_id(), 10);
}

TEST_F(PollServiceTest, AHundredQueuedGiveTwentyAndASummaryAndTheNextPollComesAtOnce) {
  for (int id = 1; id <= 100; ++id) service.add_notification({{"id", id}, {"title", "n"}});
  std::mutex mutex;
  std::vector<api::Notification> shown;
  context.notify = [&](const api::Notification& n) {
    std::lock_guard lock(mutex);
    shown.push_back(n);
  };
  // The interval is short here: what could hold the next poll is the batch itself.
  context.poll_interval = 100ms;
  std::thread loop([&] { poll_loop(context); });
  EXPECT_EQ(service.wait_for_requests("/api/notifications/poll", 2, 20), 2u);
  context.stop_event->set();
  context.wake_event->set();
  loop.join();
  std::lock_guard lock(mutex);
  ASSERT_EQ(shown.size(), MAX_SHOWN_PER_POLL + 1);
  EXPECT_EQ(shown[19].id, 20);
  EXPECT_EQ(shown.back().body, "ve 80 bildirim daha");
  EXPECT_NE(service.requests().back()["query"].get<std::string>().find("after_id=100"),
            std::string::npos);
}

TEST(PollIntervalTest, NeverBelowTheFloorAndNeverOverflowing) {
  EXPECT_EQ(effective_poll_interval(5), 15s);
  EXPECT_EQ(effective_poll_interval(15), 15s);
  EXPECT_EQ(effective_poll_interval(120), 120s);
  EXPECT_EQ(effective_poll_interval(-3), 15s);
  for (std::int64_t huge : {std::int64_t{10'000'000'000}, std::numeric_limits<std::int64_t>::max()})
    EXPECT_EQ(effective_poll_interval(huge), MAX_POLL_INTERVAL) << huge;
  EXPECT_GT(MAX_POLL_INTERVAL, std::chrono::hours(24 * 365 * 50));
}

TEST_F(PollTest, TheLargestIntervalWaitsRatherThanPollingAgain) {
  context.poll_interval = effective_poll_interval(std::numeric_limits<std::int64_t>::max());
  std::atomic<int> polls{0};
  Event second;
  context.poll = [&](const std::string&, std::int64_t) {
    if (++polls == 2) second.set();
    return api::PollResult{};
  };
  std::thread loop([&] { poll_loop(context); });
  EXPECT_FALSE(second.wait_for(1s));
  context.stop_event->set();
  context.wake_event->set();
  loop.join();
  EXPECT_EQ(polls.load(), 1);
}

TEST(TargetRuleTest, ReferencesWithoutASchemeAreResolvedAgainstTheServiceOrigin) {
  const std::string base = "https://trelvo.example";
  const std::pair<std::string, std::string> table[] = {
      {"/tasks/7", "https://trelvo.example/tasks/7"},
      {"/tasks/7?tab=yorum#x", "https://trelvo.example/tasks/7?tab=yorum#x"},
      {"tasks/7", "https://trelvo.example/tasks/7"},
      {"?tab=2", "https://trelvo.example?tab=2"},
      {"//evil.test/x", "https://evil.test/x"},
      {"https://trelvo.example/a", "https://trelvo.example/a"},
      {"HTTP://evil.test/a", "HTTP://evil.test/a"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"", ""},
  };
  for (const auto& [url, resolved] : table) EXPECT_EQ(resolve_target(url, base), resolved) << url;
  EXPECT_EQ(resolve_target("/x", "http://127.0.0.1:8080"), "http://127.0.0.1:8080/x");
  EXPECT_EQ(resolve_target("/x", "https://trelvo.example/app/"), "https://trelvo.example/x");
  EXPECT_EQ(resolve_target("x", "https://trelvo.example/app/"), "https://trelvo.example/app/x");
  // What the rule then makes of them: the service's own pages only.
  EXPECT_TRUE(is_allowed_target(resolve_target("/tasks/7", base), base));
  EXPECT_FALSE(is_allowed_target(resolve_target("//evil.test/x", base), base));
  EXPECT_FALSE(is_allowed_target(resolve_target("/a b", base), base));
}

TEST(TargetRuleTest, OnlyTheServiceOriginIsAllowed) {
  const std::string base = "https://trelvo.example";
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://trelvo.example/tasks/7", true},
      {"https://trelvo.example", true},
      {"HTTPS://TRELVO.Example/tasks/7?tab=yorum#x", true},
      {"https://trelvo.example:443/a", true},
      {"https://user@trelvo.example/a", true},
      {"https://trelvo.example?x=1", true},
      {"http://trelvo.example/a", false},
      {"https://trelvo.example:8443/a", false},
      {"https://trelvo.example.evil.test/", false},
      {"https://trelvo.example@evil.test/", false},
      {"https://evil.test\\@trelvo.example/", false},
      {"https://evil.test/https://trelvo.example/", false},
      {"https://trelvo.example./a", false},
      {"https://trelvo.example:/a", true},
      {"https://trelvo.example:99999/a", false},
      {"https://trelvo.example:44x/a", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"/tasks/7", false},
      {"//trelvo.example/tasks/7", false},
      {"tasks/7", false},
      {"", false},
      {" https://trelvo.example/a", false},
      {"https://trelvo.example/a b", false},
      {"https:///a", false},
      // Forms where a browser and a hand-written parser may part ways.
      {"https://trelvo.example:443@evil.test/", false},
      {"https://evil.test;@trelvo.example/", true},  // user-info "evil.test;", as browsers read it
      {"https://evil.test#@trelvo.example/", false},
      {"https://evil.test?@trelvo.example/", false},
      {"https://trelvo.example#@evil.test/", true},
      {"https://trelvo.example:0443/a", true},
      {"https:trelvo.example/a", false},
      {"https://trelvo%2Eexample/a", false},
      {"https://trelvo\u3002example/a", false},
      {"https://evil.test\t@trelvo.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_target(c.url, base), c.allowed) << c.url;

  EXPECT_TRUE(is_allowed_target("http://127.0.0.1:8080/x", "http://127.0.0.1:8080"));
  EXPECT_FALSE(is_allowed_target("http://127.0.0.1:8081/x", "http://127.0.0.1:8080"));
  EXPECT_TRUE(is_allowed_target("http://trelvo.example:80/x", "http://trelvo.example"));
  EXPECT_TRUE(is_allowed_target("http://[::1]:8080/x", "http://[::1]:8080"));
  EXPECT_FALSE(is_allowed_target("http://[::2]:8080/x", "http://[::1]:8080"));
  EXPECT_FALSE(is_allowed_target("https://trelvo.example/", "not a url"));
}

// Without a web view each show opens a fresh one-time link, then the page asked for; without a
// link, that page alone, else the sign-in page.
TEST_F(PollTest, BrowserPagesTakeAFreshLinkEachTime) {
  test::FakeService service;
  api::TrelvoApiClient client(service.base_url());
  auto token = service.issue_token();
  const std::string target = service.base_url() + "/tasks/7";
  auto first = browser_pages(client, token, service.base_url(), std::nullopt);
  auto second = browser_pages(client, token, service.base_url(), target);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(first[0].rfind(service.base_url() + "/sso/", 0), 0u);
  EXPECT_EQ(second[0].rfind(service.base_url() + "/sso/", 0), 0u);
  EXPECT_NE(first[0], second[0]);
  EXPECT_EQ(second[1], target);

  log::ScopedCapture log;
  service.fail_next("/api/desktop/sso-link", 2, 503);
  EXPECT_EQ(browser_pages(client, token, service.base_url(), target),
            std::vector<std::string>{target});
  EXPECT_EQ(browser_pages(client, token, service.base_url(), std::nullopt),
            std::vector<std::string>{service.base_url() + "/login"});
  EXPECT_EQ(log.count(log::Level::warning, "Tek kullanımlık web oturum linki alınamadı"), 2u);
}

}  // namespace
}  // namespace trelvo::session
