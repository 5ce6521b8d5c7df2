// The web window's behaviour over a toolkit that only records what it is asked to do.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/webview.hpp"
#include "support/log_capture.hpp"

namespace {

using trelvo::webview::OwnerQueue;
using trelvo::webview::ProcessEnd;
using trelvo::webview::Shortcut;
using trelvo::webview::WindowEngine;
using trelvo::webview::WindowOptions;

class RecordingEngine final : public WindowEngine {
 public:
  RecordingEngine() : WindowEngine(WindowOptions{}) {}

  using WindowEngine::closing;
  using WindowEngine::content_released;
  using WindowEngine::leave_timer_fired;
  using WindowEngine::window_hidden;
  using WindowEngine::window_shown;
  using WindowEngine::keeps_navigation;
  using WindowEngine::load_committed;
  using WindowEngine::load_finished;
  using WindowEngine::process_ended;
  using WindowEngine::shortcut;

  std::vector<std::string> calls;
  std::vector<std::string> release_calls;  // the hidden page's: sleep, resume, timer
  std::optional<std::string> uri = "https://x.example/pano";

 private:
  void post_impl(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
    }
    changed.notify_all();
  }
  void run_loop_impl() override {
    std::unique_lock lock(mutex);
    while (!quit) {
      changed.wait(lock, [&] { return !tasks.empty(); });
      auto task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  void quit_loop_impl() override {
    std::lock_guard lock(mutex);
    quit = true;
  }
  void build_view_impl(bool, const std::string&) override {}
  bool has_view_impl() const override { return true; }
  std::optional<std::string> set_icon_impl(const std::string&) override { return {}; }
  void first_present_impl() override {}
  void present_impl(const std::optional<std::string>&) override { calls.push_back("present"); }
  void deiconify_impl() override {}
  void minimise_impl() override { calls.push_back("minimise"); }
  void hide_impl() override { calls.push_back("hide"); }
  void destroy_impl() override {
    calls.push_back("destroy");
    closed();
  }
  bool visible_impl() const override { return visible; }
  void load_uri_impl(const std::string& target) override {
    calls.push_back("load " + target);
    // A runtime may report the load done before the navigation call has returned.
    if (loads_at_once) load_finished();
  }
  void load_html_impl(const std::string& html) override {
    calls.push_back(html.find("Sayfa görüntülenemedi") != std::string::npos ? "error page"
                                                                            : "html");
    error_page = html;
  }
  void reload_impl() override { calls.push_back("reload"); }
  std::optional<std::string> uri_impl() const override { return uri; }
  bool loading_impl() const override { return false; }
  double zoom_impl() const override { return 1.0; }
  void set_zoom_impl(double level) override { calls.push_back("zoom " + std::to_string(level)); }
  void go_back_impl() override {}
  void go_forward_impl() override {}
  void open_externally_impl(const std::string& target) override {
    calls.push_back("open " + target);
  }
  void evaluate_impl(const std::string&, std::function<void(std::optional<std::string>)>) override {}
  void ask_to_leave_impl() override {}
  // A runtime that puts pages to sleep answers later, through content_released().
  void release_content_impl() override {
    if (!sleeps) return content_released(false);
    release_calls.push_back("sleep");
  }
  bool suspends_content_impl() const override { return sleeps; }
  void resume_content_impl() override { release_calls.push_back("resume"); }
  void start_timer_impl(std::chrono::milliseconds) override { release_calls.push_back("timer"); }
  void stop_timer_impl() override { release_calls.push_back("timer off"); }

 public:
  std::string error_page;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> tasks;
  bool quit = false;
  bool loads_at_once = false;
  bool visible = true;
  bool sleeps = false;
};

TEST(WindowEngine, AnEndedWebProcessReloadsOnceThenShowsTheErrorPageThatLoadsThePageAgain) {
  trelvo::log::ScopedCapture capture;
  auto engine = std::make_shared<RecordingEngine>();
  engine->process_ended({});
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"reload"}));

  engine->process_ended({.memory_limit = true});
  EXPECT_EQ(engine->calls.back(), "error page");
  EXPECT_NE(engine->error_page.find("href=\"https://x.example/pano\""), std::string::npos);

  // The error page is about:blank content; ending again keeps the page it stands for.
  engine->uri = "about:blank";
  engine->load_committed();
  engine->process_ended({});
  EXPECT_NE(engine->error_page.find("href=\"https://x.example/pano\""), std::string::npos);
  EXPECT_TRUE(engine->shortcut(Shortcut::reload));
  EXPECT_EQ(engine->calls.back(), "load https://x.example/pano");

  // Back on the page, a reload is the toolkit's own again.
  engine->uri = "https://x.example/pano";
  engine->load_committed();
  engine->shortcut(Shortcut::reload);
  EXPECT_EQ(engine->calls.back(), "reload");
  EXPECT_GT(capture.count("çöktü"), 0u);
  EXPECT_GT(capture.count("bellek sınırı aşıldı"), 0u);
}

// The runtime confirms a sleep after the user has shown the window again: the page stays
// awake, and nothing says that it sleeps.
TEST(WindowEngine, ASleepConfirmedAfterTheWindowCameBackLeavesThePageAwake) {
  trelvo::log::ScopedCapture capture;
  auto engine = std::make_shared<RecordingEngine>();
  engine->sleeps = true;
  engine->visible = false;
  engine->window_hidden();
  engine->leave_timer_fired();
  ASSERT_EQ(engine->release_calls, (std::vector<std::string>{"timer", "sleep"}));
  engine->visible = true;
  engine->window_shown();
  engine->release_calls.clear();
  engine->content_released(true);
  EXPECT_EQ(engine->release_calls, (std::vector<std::string>{"resume"}));
  EXPECT_EQ(capture.count("sayfa uyutuldu"), 0u);

  // Hidden again, the next sleep is confirmed in its time and told.
  engine->visible = false;
  engine->window_hidden();
  engine->leave_timer_fired();
  engine->release_calls.clear();
  engine->content_released(true);
  EXPECT_EQ(engine->release_calls, (std::vector<std::string>{"timer off"}));
  EXPECT_EQ(capture.count("sayfa uyutuldu"), 1u);
}

TEST(WindowEngine, TheCloseButtonMinimisesOrAsksTheHandlerAndAThrowingHandlerKeepsTheWindow) {
  trelvo::log::ScopedCapture capture;
  auto engine = std::make_shared<RecordingEngine>();
  EXPECT_TRUE(engine->closing());
  engine->set_closing_handler([] { return false; });
  EXPECT_FALSE(engine->closing());
  engine->set_closing_handler([]() -> bool { throw std::runtime_error("kırık"); });
  EXPECT_FALSE(engine->closing());
  engine->set_closing_handler([] { return true; });
  EXPECT_TRUE(engine->closing());
  EXPECT_TRUE(engine->calls.empty());

  engine->set_minimize_on_close(true);
  EXPECT_FALSE(engine->closing());
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"minimise"}));
}

TEST(WindowEngine, AMailLinkOpensTheMailProgramOnlyWhenClickedAndNeverLoadsInTheWindow) {
  trelvo::log::ScopedCapture capture;
  auto engine = std::make_shared<RecordingEngine>();
  EXPECT_TRUE(engine->keeps_navigation("https://x.example/a", true));
  EXPECT_FALSE(engine->keeps_navigation("mailto:destek@x.example", false));
  EXPECT_TRUE(engine->calls.empty());
  EXPECT_FALSE(engine->keeps_navigation("MAILTO:destek@x.example", true));
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"open MAILTO:destek@x.example"}));
}

// The main thread's side of the queue, run by hand: each wake is counted, and the test decides
// when the owner takes up what is queued.
struct Owner {
  std::mutex mutex;
  std::condition_variable woken;
  int wakes = 0;
  OwnerQueue queue{[this] {
                     {
                       std::lock_guard lock(mutex);
                       ++wakes;
                     }
                     woken.notify_all();
                   },
                   std::chrono::milliseconds(300)};

  void wait_for_wakes(int count) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(woken.wait_for(lock, std::chrono::seconds(30), [&] { return wakes >= count; }));
  }
};

TEST(OwnerQueue, ACallWaitsForTheLoopToStartRunsThereAndReportsItsEndOrFailure) {
  Owner owner;
  std::vector<std::string> ran;
  owner.queue.call([&] { ran.push_back("owner"); }, "geç");  // on the owner: at once
  std::optional<std::string> failure;
  std::thread caller([&] {
    owner.queue.call([&] { ran.push_back("before the loop"); }, "geç");
    try {
      owner.queue.call([] { throw trelvo::webview::WindowError("kırık"); }, "geç");
    } catch (const trelvo::webview::WindowError& error) {
      failure = error.what();
    }
  });
  owner.wait_for_wakes(1);
  // Longer than the bound: before the loop runs, nothing is given up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  owner.queue.started();
  owner.queue.run_queued();
  owner.wait_for_wakes(3);
  owner.queue.run_queued();
  caller.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"owner", "before the loop"}));
  EXPECT_EQ(failure, "kırık");
}

TEST(OwnerQueue, ACallTheRunningLoopDoesNotTakeUpInTimeFailsAndNeverRuns) {
  Owner owner;
  owner.queue.started();
  bool ran = false;
  std::optional<std::string> refusal;
  std::thread caller([&] {
    try {
      owner.queue.call([&] { ran = true; }, "yanıt yok");
    } catch (const trelvo::webview::WindowError& error) {
      refusal = error.what();
    }
  });
  caller.join();
  owner.queue.run_queued();
  EXPECT_EQ(refusal, "yanıt yok");
  EXPECT_FALSE(ran);
}

TEST(OwnerQueue, AClosedQueueRefusesWaitingAndLaterCallsAndRunsNoSentWork) {
  Owner owner;
  std::optional<std::string> waiting, later;
  std::thread caller([&] {
    try {
      owner.queue.call([] {}, "geç");
    } catch (const trelvo::webview::WindowError& error) {
      waiting = error.what();
    }
  });
  owner.wait_for_wakes(1);
  owner.queue.close("kapalı");
  caller.join();
  std::thread([&] {
    try {
      owner.queue.call([] {}, "geç");
    } catch (const trelvo::webview::WindowError& error) {
      later = error.what();
    }
  }).join();
  bool sent_ran = false;
  owner.queue.send([&] { sent_ran = true; });
  owner.queue.started();
  owner.queue.run_queued();
  EXPECT_EQ(waiting, "kapalı");
  EXPECT_EQ(later, "kapalı");
  EXPECT_FALSE(sent_ran);
}

TEST(OwnerQueue, WhatSentWorkThrowsGoesToTheOwnersFailureReport) {
  Owner owner;
  int failures = 0;
  owner.queue.failed = [&](std::exception_ptr) { ++failures; };
  std::thread([&] { owner.queue.send([] { throw std::runtime_error("kırık"); }); }).join();
  owner.queue.run_queued();
  EXPECT_EQ(failures, 1);
}

TEST(WindowEngine, CallsFromAnotherThreadWaitForTheLoopAndAreRefusedOnceTheWindowIsGone) {
  trelvo::log::ScopedCapture capture;
  auto engine = std::make_shared<RecordingEngine>();
  std::thread early([&] { engine->show(std::nullopt); });
  {
    // The loop runs once the early call is queued.
    std::unique_lock lock(engine->mutex);
    engine->changed.wait(lock, [&] { return !engine->tasks.empty(); });
  }
  std::thread caller;
  engine->run(
      [&] {
        caller = std::thread([&] {
          engine->hide();
          engine->destroy();
        });
      },
      "", false, "");
  early.join();
  caller.join();
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"present", "hide", "destroy"}));
  EXPECT_THROW(engine->hide(), trelvo::webview::WindowError);
  std::thread([&] {
    EXPECT_THROW(engine->show(std::nullopt), trelvo::webview::WindowError);
  }).join();
}

// The session's first page: what is to follow it is armed with the load, so a page that
// loads at once still gets it, and a page that had loaded before does not.
TEST(WindowEngine, WhatFollowsALoadRunsOnceEvenWhenThePageLoadsAtOnce) {
  auto engine = std::make_shared<RecordingEngine>();
  engine->loads_at_once = true;
  std::thread caller;
  engine->run(
      [&] {
        caller = std::thread([&] {
          engine->load_url("https://x.example/sso", [&] {
            engine->load_url("https://x.example/tasks/7");
          });
          engine->destroy();
        });
      },
      "", false, "");
  caller.join();
  EXPECT_EQ(engine->calls,
            (std::vector<std::string>{"load https://x.example/sso",
                                      "load https://x.example/tasks/7", "destroy"}));
}

namespace release {

using trelvo::webview::PageFacts;
using trelvo::webview::PageRelease;
using trelvo::webview::ReleaseAction;
using trelvo::webview::ReleaseEvent;
using trelvo::webview::ReleaseState;
using Event = ReleaseEvent;
using Action = ReleaseAction;

PageFacts page(const std::string& uri = "https://x.example/pano") {
  PageFacts facts;
  facts.hidden = true;
  facts.may_come_back = true;
  facts.uri = uri;
  return facts;
}

PageFacts with(PageFacts facts, bool PageFacts::*flag) {
  facts.*flag = true;
  return facts;
}

struct Step {
  Event event;
  PageFacts facts;
  Action action;
};

struct Story {
  const char* name;
  std::vector<Step> steps;
  ReleaseState end;
};

TEST(PageRelease, EachStoryOfAHiddenPageEndsAsAUserWouldExpect) {
  const PageFacts free = page();
  const PageFacts loading = [] {
    auto facts = page();
    facts.may_come_back = false;
    return facts;
  }();
  const std::vector<Story> stories = {
      {"an untouched page goes and comes back",
       {{Event::hidden, {}, Action::start_timer},
        {Event::timer, free, Action::probe},
        {Event::probed, free, Action::ask_page},
        {Event::page_closed, {}, Action::release},
        {Event::timer, {}, Action::stop_timer},
        {Event::shown, {}, Action::reload}},
       ReleaseState::shown},
      {"an edited page is kept and never asked",
       {{Event::hidden, {}, Action::start_timer},
        {Event::timer, with(free, &PageFacts::edited), Action::keep},
        {Event::timer, with(free, &PageFacts::edited), Action::none}},
       ReleaseState::waiting},
      {"a page of a form POST is kept",
       {{Event::hidden, {}, Action::start_timer},
        {Event::timer, with(free, &PageFacts::posted), Action::keep}},
       ReleaseState::waiting},
      {"a field with text in focus keeps it",
       {{Event::hidden, {}, Action::start_timer},
        {Event::timer, free, Action::probe},
        {Event::probed, with(free, &PageFacts::focus_holds_text), Action::keep}},
       ReleaseState::waiting},
      {"a page still loading is asked at the next turn",
       {{Event::hidden, {}, Action::start_timer},
        {Event::timer, loading, Action::none},
        {Event::timer, free, Action::probe}},
       ReleaseState::asking},
      {"a page that asks to stay is answered unseen and asked again",
       {{Event::hidden, {}, Action::start_timer},
        {Event::timer, free, Action::probe},
        {Event::probed, free, Action::ask_page},
        {Event::question, {}, Action::answer_stay},
        {Event::timer, free, Action::probe}},
       ReleaseState::asking},
      {"a question after the show is still the release's own; the next is the user's",
       {{Event::hidden, {}, Action::start_timer},
        {Event::timer, free, Action::probe},
        {Event::probed, free, Action::ask_page},
        {Event::shown, {}, Action::stop_timer},
        {Event::question, {}, Action::answer_stay},
        {Event::question, {}, Action::ask_user}},
       ReleaseState::shown},
      {"a question while nothing was asked is the user's",
       {{Event::question, {}, Action::ask_user},
        {Event::page_closed, {}, Action::none}},
       ReleaseState::shown},
      {"an answer after the show leaves the page where it is",
       {{Event::hidden, {}, Action::start_timer},
        {Event::timer, free, Action::probe},
        {Event::probed, free, Action::ask_page},
        {Event::shown, {}, Action::stop_timer},
        {Event::page_closed, {}, Action::none}},
       ReleaseState::shown},
      {"a probe answered after the show is not taken",
       {{Event::hidden, {}, Action::start_timer},
        {Event::timer, free, Action::probe},
        {Event::shown, {}, Action::stop_timer},
        {Event::probed, free, Action::none}},
       ReleaseState::shown},
      {"a navigation over the page put away makes it wait again",
       {{Event::hidden, {}, Action::start_timer},
        {Event::timer, free, Action::probe},
        {Event::probed, free, Action::ask_page},
        {Event::page_closed, {}, Action::release},
        {Event::navigated, page("https://x.example/hedef"), Action::start_timer},
        {Event::shown, {}, Action::stop_timer}},
       ReleaseState::shown},
      {"a toolkit that cannot end the content keeps waiting",
       {{Event::hidden, {}, Action::start_timer},
        {Event::timer, free, Action::probe},
        {Event::probed, free, Action::ask_page},
        {Event::page_closed, {}, Action::release},
        {Event::release_failed, {}, Action::none},
        {Event::timer, free, Action::probe}},
       ReleaseState::asking},
      {"a page that sleeps whole is never asked and wakes where it was",
       {{Event::hidden, {}, Action::start_timer},
        {Event::timer, with(with(free, &PageFacts::sleeps), &PageFacts::edited), Action::release},
        {Event::navigated, page("https://x.example/hedef"), Action::resume},
        {Event::timer, with(free, &PageFacts::sleeps), Action::release},
        {Event::shown, {}, Action::resume}},
       ReleaseState::shown},
      {"an ended process takes its unanswered question with it",
       {{Event::hidden, {}, Action::start_timer},
        {Event::timer, free, Action::probe},
        {Event::probed, free, Action::ask_page},
        {Event::process_ended, {}, Action::none},
        {Event::question, {}, Action::ask_user}},
       ReleaseState::waiting},
  };
  for (const auto& story : stories) {
    SCOPED_TRACE(story.name);
    PageRelease release;
    for (std::size_t i = 0; i < story.steps.size(); ++i)
      EXPECT_EQ(release.next(story.steps[i].event, story.steps[i].facts), story.steps[i].action)
          << "step " << i;
    EXPECT_EQ(release.state(), story.end);
  }
}

TEST(PageRelease, ThePagePutAwayComesBackAtItsAddressAndScrollOnceLoaded) {
  PageRelease release;
  auto facts = page("https://x.example/uzun");
  facts.scroll = trelvo::webview::Scroll{0, 1200};
  release.next(Event::hidden);
  release.next(Event::timer, facts);
  release.next(Event::probed, facts);
  release.next(Event::page_closed);
  ASSERT_EQ(release.state(), ReleaseState::released);
  EXPECT_EQ(release.next(Event::shown), Action::reload);
  EXPECT_EQ(release.page()->uri, "https://x.example/uzun");
  EXPECT_EQ(release.next(Event::loaded), Action::restore_scroll);
  EXPECT_EQ(release.page()->scroll, (trelvo::webview::Scroll{0, 1200}));
  EXPECT_EQ(release.next(Event::loaded), Action::none);
}

TEST(PageRelease, AKeptPageIsReportedOnceAHidingForEachReason) {
  PageRelease release;
  release.next(Event::hidden);
  auto edited = with(page(), &PageFacts::edited);
  EXPECT_EQ(release.next(Event::timer, edited), Action::keep);
  EXPECT_NE(release.reason().find("kaydedilmemiş bilgi var"), std::string_view::npos);
  EXPECT_EQ(release.next(Event::timer, edited), Action::none);
  EXPECT_EQ(release.next(Event::timer, with(page(), &PageFacts::posted)), Action::keep);
  EXPECT_NE(release.reason().find("form gönderiminin sonucu"), std::string_view::npos);
  release.next(Event::shown);
  release.next(Event::hidden);
  EXPECT_EQ(release.next(Event::timer, with(page(), &PageFacts::posted)), Action::keep);
}

}  // namespace release

}  // namespace
