// Notifications through the program's back-end to a recording notification server on a private
// session bus: what the user reads is the service's text, whether or not the server reads the
// body as markup; the icon, the desktop entry, and a click that opens the page.

#include <pango/pango.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include <signal.h>

#include "support/program.hpp"
#include "support/sandbox.hpp"
#include "core/notifier.hpp"
#include "core/platform.hpp"
#include "platform/linux/notifier_notify_send.hpp"
#include "core/utf8.hpp"

namespace trelvo::notifier {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Shown {
  std::string summary;
  std::string body;
  std::string app;
  std::string icon;
  std::string actions;  // joined by \x1d
  std::string desktop_entry;
};

// The text a server shows for a body: a markup server renders it as Pango markup does.
std::string rendered(const std::string& body, bool markup) {
  if (!markup) return body;
  char* text = nullptr;
  GError* error = nullptr;
  if (!pango_parse_markup(body.c_str(), -1, 0, nullptr, &text, nullptr, &error)) {
    std::string message = error->message;
    g_error_free(error);
    return "<invalid markup: " + message + ">";
  }
  std::string out = text;
  g_free(text);
  return out;
}

class NotificationServerTest : public test::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    if (!fs::exists("/usr/bin/notify-send")) GTEST_SKIP() << "needs notify-send";
    // A bus of this test's own, set before anything in the process opens the session bus.
    // It activates no service: the only notification server is the one a test starts.
    fs::path socket = home() / "bus";
    fs::path config = home() / "bus.conf";
    test::write_file(config, "<busconfig><type>session</type><listen>unix:path=" +
                                 socket.string() +
                                 "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
                                 "<allow receive_sender=\"*\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n");
    bus_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork",
                                          "--config-file=" + config.string()});
    ASSERT_TRUE(test::eventually([&] { return fs::exists(socket); }));
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());
    path_env_.emplace("PATH", "/usr/bin:/bin");
  }

  void start_server(bool markup, bool actions = false) {
    server_.reset();
    fs::path ready = home() / ("server-" + std::to_string(markup) + std::to_string(actions) + ".out");
    std::vector<std::string> argv{TRELVO_RECORDING_NOTIFICATION_SERVER, records_.string()};
    if (markup) argv.push_back("--markup");
    if (actions) argv.push_back("--actions");
    server_.emplace(argv, std::map<std::string, std::optional<std::string>>{}, ready);
    ASSERT_TRUE(test::eventually([&] {
      return fs::exists(ready) && test::read_file(ready).find("ready") != std::string::npos;
    }));
  }

  std::vector<Shown> shown() const {
    std::vector<Shown> out;
    std::error_code error;
    if (!fs::exists(records_, error)) return out;
    std::istringstream all(test::read_file(records_));
    for (std::string record; std::getline(all, record, '\x1e');) {
      std::vector<std::string> fields;
      std::istringstream parts(record);
      for (std::string field; std::getline(parts, field, '\x1f');) fields.push_back(field);
      fields.resize(6);
      out.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
    }
    return out;
  }

  fs::path records_ = home() / "shown";
  std::optional<test::ChildProcess> bus_;
  std::optional<test::ScopedEnv> bus_env_;
  std::optional<test::ScopedEnv> path_env_;
  std::optional<test::ChildProcess> server_;
};

api::Notification record(std::int64_t id, std::string body) {
  api::Notification n;
  n.id = id;
  n.type = "App\\Notifications\\ReminderDueNotification";
  n.title = "başlık";
  n.body = std::move(body);
  return n;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(NotificationServerTest, BodyAndSummaryArriveAsSentWithAndWithoutBodyMarkup) {
  struct Case {
    std::string body;
    std::string shown;
  };
  const std::vector<Case> cases{
      {R"(C:\new\temp)", R"(C:\new\temp)"},
      {R"(iki \\ ters eğik çizgi, sonda \)", R"(iki \\ ters eğik çizgi, sonda \)"},
      {"Fiyat < 100 & stok > 5 için", "Fiyat < 100 & stok > 5 için"},
      {"<b>kalın değil</b> &amp; &lt;", "<b>kalın değil</b> &amp; &lt;"},
      {R"(\x41 \101 \u00e7 \" ')", R"(\x41 \101 \u00e7 \" ')"},
      // The cut counts the service's characters, not those of the escapes.
      {repeat("&", 150) + repeat("<", 51), repeat("&", 150) + repeat("<", 49) + "…"},
  };
  const std::string summary = "Trelvo - ⏰ Hatırlatıcı Zamanı Geldi";
  for (bool markup : {false, true}) {
    SCOPED_TRACE(markup ? "body-markup" : "plain body");
    start_server(markup);
    auto before = shown().size();
    for (std::size_t i = 0; i < cases.size(); ++i) notify(record(static_cast<int>(i), cases[i].body));
    ASSERT_TRUE(test::eventually([&] { return shown().size() == before + cases.size(); }, 30s));
    auto got = shown();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(got[before + i].summary, summary);
      EXPECT_EQ(rendered(got[before + i].body, markup), cases[i].shown) << cases[i].body;
    }
  }
}

TEST_F(NotificationServerTest, AServerThatCannotBeAskedGetsTheBodyEscapedForMarkup) {
  // No server on the bus: the question fails at once and notify-send finds none either.
  EXPECT_EQ(server_reads_body_markup(), std::nullopt);
  start_server(false);
  EXPECT_EQ(server_reads_body_markup(), std::optional<bool>(false));
  start_server(true);
  EXPECT_EQ(server_reads_body_markup(), std::optional<bool>(true));
  EXPECT_EQ(notify_send_text("a\\b <c> & d", true), "a\\\\b &lt;c&gt; &amp; d");
  EXPECT_EQ(notify_send_text("a\\b <c> & d", false), "a\\\\b <c> & d");
}

}  // namespace
}  // namespace trelvo::notifier

namespace trelvo::notifier {
namespace {

TEST_F(NotificationServerTest, TheServerGetsTheIconAndDesktopEntryAndAClickOpensThePage) {
  struct Click {
    std::string url;
    std::optional<std::string> token;
  };
  std::vector<Click> clicks;
  const std::string page = "https://trelvo.test/tasks/7";
  set_click_target({[](const std::string& url) { return url.starts_with("https://trelvo.test/"); },
                    [&](const std::string& url, const std::optional<std::string>& token) {
                      clicks.push_back({url, token});
                    },
                    {}});
  auto with_url = [](std::int64_t id, std::optional<std::string> url) {
    auto n = record(id, "gövde");
    n.url = std::move(url);
    return n;
  };
  start_server(false, true);
  auto before = shown().size();
  notify(with_url(1, page));
  notify(with_url(2, "https://evil.test/tasks/7"));  // outside the service: no click offered
  notify(with_url(3, std::nullopt));
  ASSERT_TRUE(test::eventually([&] { return shown().size() == before + 3; }));
  auto all = shown();
  std::vector<Shown> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  for (const auto& one : got) {
    EXPECT_EQ(one.app, "Trelvo");
    EXPECT_EQ(one.desktop_entry, "trelvo-desktop");
    // The asset beside the program, else the installed theme's icon of that name.
    EXPECT_TRUE(one.icon == "trelvo-desktop" || (one.icon.ends_with("/assets/icon.png") && fs::exists(one.icon)))
        << one.icon;
  }
  EXPECT_EQ(got[0].actions, std::string("default\x1d") + "Aç");
  EXPECT_EQ(got[1].actions, "");
  EXPECT_EQ(got[2].actions, "");

  // The server's click reaches the session's handler with the server's activation token.
  ASSERT_EQ(::kill(server_->pid(), SIGUSR1), 0);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (clicks.empty() && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, FALSE);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].url, page);
  EXPECT_EQ(clicks[0].token, std::optional<std::string>("recorder-token"));

  // A server without "actions" gets none.
  start_server(false, false);
  notify(with_url(4, page));
  ASSERT_TRUE(test::eventually([&] { return shown().size() == before + 4; }));
  EXPECT_EQ(shown().back().actions, "");
  set_click_target({});
}

}  // namespace
}  // namespace trelvo::notifier
