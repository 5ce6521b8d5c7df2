#include "core/notifier.hpp"

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "platform/posix/process_runner.hpp"
#include "core/utf8.hpp"

namespace trelvo::notifier {
namespace {

namespace fs = std::filesystem;
using log::Level;
using namespace std::chrono_literals;

api::Notification record(std::int64_t id, std::string type, std::string body = "",
                         std::string title = "") {
  api::Notification n;
  n.id = id;
  n.type = std::move(type);
  n.body = std::move(body);
  n.title = std::move(title);
  return n;
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += utf8::sequence_at(text, i).length) ++count;
  return count;
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(NotifierLabels, EveryKnownTypeHasItsLabelAndAnyOtherTheDefault) {
  const std::pair<std::string, std::string> table[] = {
      {"task.assigned", "📋 Yeni Görev Atandı"},
      {"task.commented", "💬 Göreve Yorum Yapıldı"},
      {"task.due", "⏰ Görev Teslim Tarihi Yaklaştı"},
      {"project.invited", "✉️ Proje Davetiniz Var"},
      {"group.invited", "👥 Grup Davetiniz Var"},
      {"message.received", "📩 Yeni Özel Mesaj"},
      {"project.message", "💬 Yeni Proje Mesajı"},
      {"ticket.reply", "🎫 Destek Talebinize Yanıt Geldi"},
      {"App\\Notifications\\ReminderDueNotification", "⏰ Hatırlatıcı Zamanı Geldi"},
      {"Task.Due", "🔔 Trelvo Bildirimi"},
      {"TASK.ASSIGNED", "🔔 Trelvo Bildirimi"},
      {"task.due ", "🔔 Trelvo Bildirimi"},
      {"App/Notifications/ReminderDueNotification", "🔔 Trelvo Bildirimi"},
      {"", "🔔 Trelvo Bildirimi"},
      {"something.new", "🔔 Trelvo Bildirimi"},
  };
  for (const auto& [type, label] : table)
    EXPECT_EQ(label_for(record(1, type)), label) << "type " << type;
  EXPECT_EQ(DEFAULT_LABEL, "🔔 Trelvo Bildirimi");
  // The envelope emoji is two code points: U+2709 U+FE0F.
  EXPECT_EQ(label_for(record(1, "project.invited")).substr(0, 6), "\u2709\uFE0F");
}

TEST(NotifierTruncate, CountsCodePointsAndEndsALongerTextInAnEllipsis) {
  for (std::string unit : {"a", "ğ", "€", "🔔"}) {
    SCOPED_TRACE(unit);
    std::string exact = repeat(unit, 200);
    EXPECT_EQ(truncate(exact), exact);
    std::string longer = repeat(unit, 201);
    EXPECT_EQ(truncate(longer), repeat(unit, 199) + "…");
    EXPECT_EQ(code_points(truncate(longer)), 200u);
  }
  EXPECT_EQ(truncate(""), "");
  EXPECT_EQ(truncate("abcdef", 4), "abc…");
  EXPECT_EQ(truncate("abcd", 4), "abcd");
  // A character of several code points may be cut through; nothing is trimmed.
  EXPECT_EQ(truncate(repeat(" ", 198) + "✉️✉️", 200), repeat(" ", 198) + "\u2709…");
}

TEST(NotifierTruncate, InvalidUtf8CountsByteByByteAndNeverSplitsAValidCharacter) {
  std::string invalid = repeat("\xFF", 201);
  EXPECT_EQ(truncate(invalid), repeat("\xFF", 199) + "…");
  EXPECT_EQ(truncate(repeat("\xFF", 200)), repeat("\xFF", 200));
  // A lone lead byte, an overlong form and a surrogate are one unit per byte, kept as they are.
  std::string mixed = "\xE2\x82" "\xC0\xAF" "\xED\xA0\x80" "🔔";
  EXPECT_EQ(truncate(mixed, 8), mixed);
  EXPECT_EQ(truncate(mixed, 7), "\xE2\x82" "\xC0\xAF" "\xED\xA0" "…");
  EXPECT_EQ(truncate("ab🔔\xF0\x9F", 3), "ab…");
  EXPECT_EQ(truncate("\xF0\x9F\x94", 2), "\xF0…");
}

TEST(NotifierWindowsToast, ComposesMessageTitleAndLaunchValue) {
  const std::string label = "📋 Yeni Görev Atandı";
  // notify passes the label as title when the record has none.
  auto same = compose_windows_toast(label, label, "gövde", std::nullopt);
  EXPECT_EQ(same, (WindowsToast{"Trelvo", label, "gövde", "short", "Trelvo:"}));
  EXPECT_EQ(compose_windows_toast(label, "Başlık", "", "").message, "Başlık\n");
  EXPECT_EQ(compose_windows_toast(label, "Başlık", "gövde", "").launch, "Trelvo:");
  EXPECT_EQ(compose_windows_toast(label, "Başlık", "gövde", "/a b?x=1").launch,
            "Trelvo:%2Fa%20b%3Fx%3D1");
  EXPECT_EQ(compose_windows_toast(label, "Başlık", "gövde", "/a b?x=1").message,
            "Başlık\ngövde");
}

TEST(NotifierWindowsToast, OpenCommandQuotesThePathAndTheArgument) {
  EXPECT_EQ(windows_open_command("C:\\Users\\Ad  Soyad\\Trelvo\\trelvo-desktop.exe"),
            "\"C:\\Users\\Ad  Soyad\\Trelvo\\trelvo-desktop.exe\" \"%1\"");
}

// A recording helper tool placed first on PATH writes its arguments, one per line, and a
// closing "--end--" line for each run.
class NotifyTest : public test::SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    bin_ = home() / "bin";
    record_ = home() / "argv.txt";
    fs::create_directories(bin_);
    path_.emplace("PATH", bin_.string() + ":/usr/bin:/bin");
  }
  void TearDown() override {
    path_.reset();
    SandboxedTest::TearDown();
  }

  void install_tool(const std::string& name, const std::string& before = "") {
    fs::path tool = bin_ / name;
    test::write_file(tool, "#!/bin/sh\n" + before + "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                               record_.string() + "'; done\necho --end-- >> '" +
                               record_.string() + "'\n");
    fs::permissions(tool, fs::perms::owner_all);
  }

  std::vector<std::string> recorded() const {
    if (!fs::exists(record_)) return {};
    std::istringstream in(test::read_file(record_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path bin_;
  fs::path record_;
  std::optional<test::ScopedEnv> path_;
};

Notifier notify_send() { return Notifier(make_notify_send_notifier(process::make_spawn_runner())); }
Notifier osascript() { return Notifier(make_osascript_notifier(process::make_spawn_runner())); }

// Windows without its toast component: asking is all it answers.
class AbsentToasts : public ToastComponent {
 public:
  bool available() override { return false; }
  void show(const WindowsToast&) override { throw std::logic_error("no toast component"); }
};

TEST_F(NotifyTest, LinuxRunsNotifySendWithAppNameSummaryAndShortenedBody) {
  install_tool("notify-send");
  log::ScopedCapture capture;
  // The native back-end: notify-send is Linux's.
  notify(record(7, "task.due", "-x bir tire ile başlar", "Kendi başlığı"));
  notify_send().notify(record(8, "ticket.reply", repeat("ş", 201)));
  EXPECT_EQ(recorded(), (std::vector<std::string>{
                            "--app-name", "Trelvo", "--", "Trelvo - ⏰ Görev Teslim Tarihi Yaklaştı",
                            "-x bir tire ile başlar", "--end--",
                            "--app-name", "Trelvo", "--", "Trelvo - 🎫 Destek Talebinize Yanıt Geldi",
                            repeat("ş", 199) + "…", "--end--"}));
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(NotifyTest, OtherSystemNamesUseNotifySendAndAFailingToolGoesUnnoticed) {
  auto notifier = notify_send();
  install_tool("notify-send", "echo 'GDBus.Error: ServiceUnknown' >&2\n");
  fs::path tool = bin_ / "notify-send";
  test::write_file(tool, test::read_file(tool) + "exit 1\n");
  log::ScopedCapture capture;
  notifier.notify(record(1, "", ""));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"--app-name", "Trelvo", "--",
                                                  "Trelvo - 🔔 Trelvo Bildirimi", "", "--end--"}));
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(NotifyTest, LinuxWithoutNotifySendWarnsOncePerNotification) {
  auto notifier = notify_send();
  test::ScopedEnv only_bin("PATH", bin_.string());
  log::ScopedCapture capture;
  notifier.notify(record(1, "task.due", "a"));
  notifier.notify(record(2, "task.due", "b"));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, Level::warning);
    EXPECT_EQ(r.logger, "trelvo_desktop.notifier");
    EXPECT_EQ(r.message,
              "notify-send bulunamadı (libnotify kurulu değil gibi görünüyor), bildirim "
              "gösterilemiyor.");
  }
}

// The one test that waits out the real limit.
TEST_F(NotifyTest, AHangingToolIsKilledAtTenSecondsAndTheNextNotificationIsTried) {
  auto notifier = notify_send();
  fs::path marker = home() / "first-run";
  install_tool("notify-send", "if [ ! -e '" + marker.string() + "' ]; then : > '" +
                                  marker.string() + "'; exec sleep 60; fi\n");
  log::ScopedCapture capture;
  auto started = std::chrono::steady_clock::now();
  notifier.notify(record(41, "task.assigned", "asılı kalır"));
  auto took = std::chrono::steady_clock::now() - started;
  notifier.notify(record(42, "task.assigned", "gösterilir"));

  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 30s);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::error);
  EXPECT_EQ(records[0].message, "Bildirim gösterilirken hata oluştu (type=task.assigned, id=41)");
  EXPECT_NE(records[0].details.find("ProcessTimeout"), std::string::npos) << records[0].details;
  auto lines = recorded();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[4], "gösterilir");
}

TEST_F(NotifyTest, MacosHandsOsascriptAScriptThatKeepsQuotesAndBackslashes) {
  auto notifier = osascript();
  install_tool("osascript");
  log::ScopedCapture capture;
  notifier.notify(record(3, "message.received", R"(O "merhaba" dedi \ C:\yol\ "\")", "Başlık görünmez"));
  EXPECT_EQ(recorded(),
            (std::vector<std::string>{
                "-e",
                R"(display notification "O \"merhaba\" dedi \\ C:\\yol\\ \"\\\"" with title "Trelvo" subtitle "📩 Yeni Özel Mesaj")",
                "--end--"}));
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(NotifyTest, MacosWithoutOsascriptIsAnErrorWithTypeAndId) {
  auto notifier = osascript();
  test::ScopedEnv only_bin("PATH", bin_.string());
  log::ScopedCapture capture;
  notifier.notify(record(5, "group.invited"));
  notifier.notify(record(6, "group.invited"));
  EXPECT_EQ(capture.count(Level::error, "Bildirim gösterilirken hata oluştu (type=group.invited, id=5)"), 1u);
  EXPECT_EQ(capture.count(Level::error, "Bildirim gösterilirken hata oluştu (type=group.invited, id=6)"), 1u);
  EXPECT_EQ(capture.records().size(), 2u);
}

TEST_F(NotifyTest, WindowsWithoutToastComponentWarnsPerNotificationAndRunsNothing) {
  auto notifier = Notifier(make_toast_notifier(std::make_unique<AbsentToasts>()));
  install_tool("notify-send");
  log::ScopedCapture capture;
  api::Notification with_url = record(9, "task.assigned", "gövde");
  with_url.url = "/tasks/9";
  notifier.notify(with_url);
  notifier.notify(record(10, "task.assigned"));
  EXPECT_EQ(capture.count(Level::warning,
                          "Windows bildirim bileşeni kurulu değil, Windows bildirimi gösterilemiyor."),
            2u);
  EXPECT_EQ(capture.records().size(), 2u);
  EXPECT_TRUE(recorded().empty());
}

TEST_F(NotifyTest, WindowsWithoutToastComponentShowsTheTraysBalloonWithTheToastsTexts) {
  auto notifier = Notifier(make_toast_notifier(std::make_unique<AbsentToasts>()));
  struct Shown {
    WindowsToast toast;
    std::optional<std::string> url;
  };
  std::vector<Shown> balloons;
  set_click_target({{}, {}, [&](const WindowsToast& toast, const std::optional<std::string>& url) {
                      balloons.push_back({toast, url});
                      return true;
                    }});
  log::ScopedCapture capture;
  api::Notification with_url = record(9, "task.assigned", "gövde");
  with_url.title = "Rapor";
  with_url.url = "https://trelvo.test/tasks/9";
  notifier.notify(with_url);
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].toast, compose_windows_toast("📋 Yeni Görev Atandı", "Rapor", "gövde", with_url.url));
  EXPECT_EQ(balloons[0].url, with_url.url);
  notifier.notify(with_url);
  EXPECT_EQ(balloons.size(), 2u);
  // Said once, not for each notification.
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.count(Level::info, "kurulu değil, bildirimler tepsi ikonunun balonunda gösteriliyor."), 1u);
  // No tray to take it: the warning as before.
  set_click_target({{}, {}, [](const WindowsToast&, const std::optional<std::string>&) { return false; }});
  notifier.notify(with_url);
  EXPECT_EQ(capture.count(Level::warning, "kurulu değil, Windows bildirimi gösterilemiyor."), 1u);
  set_click_target({});
}

}  // namespace
}  // namespace trelvo::notifier
