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

using trelvo::webview::ProcessEnd;
using trelvo::webview::Shortcut;
using trelvo::webview::WindowEngine;
using trelvo::webview::WindowOptions;

class RecordingEngine final : public WindowEngine {
 public:
  RecordingEngine() : WindowEngine(WindowOptions{}) {}

  using WindowEngine::closing;
  using WindowEngine::keeps_navigation;
  using WindowEngine::load_committed;
  using WindowEngine::load_finished;
  using WindowEngine::process_ended;
  using WindowEngine::shortcut;

  std::vector<std::string> calls;
  std::optional<std::string> uri = "https://x.example/pano";

 private:
  bool on_ui_thread_impl() const override { return false; }
  void post_impl(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
    }
    changed.notify_all();
  }
  // A main loop that takes no task while it is held.
  void run_loop_impl() override {
    std::unique_lock lock(mutex);
    while (!quit) {
      changed.wait(lock, [&] { return !held && !tasks.empty(); });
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
  bool visible_impl() const override { return true; }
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
  bool release_content_impl() override { return false; }
  void start_timer_impl(std::chrono::milliseconds) override {}
  void stop_timer_impl() override {}

 public:
  std::string error_page;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> tasks;
  bool held = false;
  bool quit = false;
  bool loads_at_once = false;

  void hold(bool hold) {
    {
      std::lock_guard lock(mutex);
      held = hold;
    }
    changed.notify_all();
  }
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

TEST(WindowEngine, CallsFromAnotherThreadQueueBeforeTheLoopAndGiveUpUnrunWhenItDoesNotAnswer) {
  trelvo::log::ScopedCapture capture;
  auto engine = std::make_shared<RecordingEngine>();
  // Before the loop: queued, and the call returns at once.
  std::thread([&] { engine->show(std::nullopt); }).join();
  EXPECT_TRUE(engine->calls.empty());

  std::thread caller;
  std::optional<std::string> refusal;
  engine->run(
      [&] {
        caller = std::thread([&] {
          engine->hide();
          engine->hold(true);
          try {
            engine->show(std::nullopt);
          } catch (const trelvo::webview::WindowError& error) {
            refusal = error.what();
          }
          engine->hold(false);
          engine->destroy();
        });
      },
      "", false, "");
  caller.join();
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"present", "hide", "destroy"}));
  EXPECT_EQ(refusal, "Pencere işlemi zamanında yapılamadı: ana döngü yanıt vermiyor.");
  EXPECT_THROW(engine->hide(), trelvo::webview::WindowError);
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

}  // namespace
