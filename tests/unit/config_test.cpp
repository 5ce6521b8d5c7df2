#include "core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"

namespace trelvo::config {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::write_file;

constexpr std::string_view UNREADABLE = "config.json okunamadı (";
constexpr std::string_view INVALID = "config.json geçersiz alanlar içeriyor (";
constexpr std::string_view CONTINUES = "), varsayılanlarla devam ediliyor";

class ConfigTest : public test::SandboxedTest {
 protected:
  fs::path file() const { return config_home() / "TrelvoDesktop" / "config.json"; }
  fs::path temporary() const { return config_home() / "TrelvoDesktop" / "config.json.tmp"; }
};

TEST_F(ConfigTest, WithoutAFileLoadsDefaultsSilentlyAndCreatesNoFile) {
  log::ScopedCapture capture;
  auto config = AppConfig::load();

  EXPECT_EQ(config->base_url(), default_base_url());
  EXPECT_TRUE(default_base_url().starts_with("https://"));
  EXPECT_EQ(config->poll_interval_seconds(), 60);
  EXPECT_EQ(config->last_notification_id(), 0);
  EXPECT_TRUE(config->autostart_enabled());
  EXPECT_EQ(config->snapshot().device_name, "");
  EXPECT_EQ(config->user_email(), "");
  EXPECT_EQ(config->snapshot(), ConfigValues{});
  EXPECT_TRUE(fs::is_directory(file().parent_path()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(ConfigTest, SavedDefaultsHaveTheExactLayout) {
  AppConfig().save();
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"base_url\": \"" + default_base_url() + "\",\n"
            "  \"poll_interval_seconds\": 60,\n"
            "  \"last_notification_id\": 0,\n"
            "  \"autostart_enabled\": true,\n"
            "  \"device_name\": \"\",\n"
            "  \"user_email\": \"\"\n"
            "}");
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(ConfigTest, SavedFileUsesWindowsLineEndsOnWindows) {
  AppConfig({}, ConfigFile{windows_directories(home() / "AppData/Local").config_file(), "\r\n"})
      .save();
  auto bytes = read_file(home() / "AppData/Local/Trelvo/TrelvoDesktop/config.json");
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 7);
  EXPECT_EQ(bytes.find("\r\n  \"base_url\""), 1u);
  std::size_t line_feeds_after_cr = 0;
  for (std::size_t i = 1; i < bytes.size(); ++i)
    if (bytes[i] == '\n' && bytes[i - 1] == '\r') ++line_feeds_after_cr;
  EXPECT_EQ(line_feeds_after_cr, 7u);
  EXPECT_EQ(bytes.back(), '}');
}

TEST_F(ConfigTest, TextsAreWrittenAsUtf8WithJsonEscapes) {
  ConfigValues values;
  values.user_email = "ayşe@örnek.com";
  values.device_name = "a\"b\\c/d\n\r\t\b\f\x01\x1f\x7f";
  values.last_notification_id = 9007199254740993;  // beyond a double's exact range
  values.poll_interval_seconds = -5;
  values.autostart_enabled = false;
  AppConfig(values).save();

  auto bytes = read_file(file());
  EXPECT_NE(bytes.find("  \"user_email\": \"ayşe@örnek.com\"\n}"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(R"(  "device_name": "a\"b\\c/d\n\r\t\b\f\u0001\u001f)" "\x7f\",\n"),
            std::string::npos)
      << bytes;
  EXPECT_NE(bytes.find("  \"last_notification_id\": 9007199254740993,\n"), std::string::npos);
  EXPECT_NE(bytes.find("  \"poll_interval_seconds\": -5,\n"), std::string::npos);
  EXPECT_NE(bytes.find("  \"autostart_enabled\": false,\n"), std::string::npos);

  // What one run writes the next reads back unchanged.
  log::ScopedCapture capture;
  EXPECT_EQ(AppConfig::load()->snapshot(), values);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(ConfigTest, ReadingIgnoresUnknownMembersAndKeepsDefaultsForMissingOnes) {
  write_file(file(), R"( { "theme" : "dark", "poll_interval_seconds": 30,
                           "user_email": "x@y.z", "user_email": "last@wins.tr",
                           "nested": {"base_url": "https://elsewhere"} } )");
  log::ScopedCapture capture;
  auto config = AppConfig::load();
  ConfigValues expected;
  expected.poll_interval_seconds = 30;
  expected.user_email = "last@wins.tr";
  EXPECT_EQ(config->snapshot(), expected);
  EXPECT_TRUE(capture.records().empty());

  config->save();
  auto saved = nlohmann::json::parse(read_file(file()));
  std::vector<std::string> names;
  for (auto& [name, value] : saved.items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"autostart_enabled", "base_url", "device_name",
                                             "last_notification_id", "poll_interval_seconds",
                                             "user_email"}));
  EXPECT_EQ(saved["poll_interval_seconds"], 30);
  EXPECT_EQ(saved["base_url"], default_base_url());
}

TEST_F(ConfigTest, LargeUnsignedIdThatFitsIsAccepted) {
  write_file(file(), R"({"last_notification_id": 9223372036854775807})");
  EXPECT_EQ(AppConfig::load()->last_notification_id(), 9223372036854775807);
}

struct FaultyFile {
  const char* name;
  std::string bytes;
  std::string_view warning;
};

class FaultyConfigTest : public ConfigTest, public ::testing::WithParamInterface<FaultyFile> {};

TEST_P(FaultyConfigTest, WarnsOnceAndLoadsAllDefaults) {
  write_file(file(), GetParam().bytes);
  log::ScopedCapture capture;
  auto config = AppConfig::load();

  EXPECT_EQ(config->snapshot(), ConfigValues{});
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warning);
  EXPECT_EQ(records[0].logger, "trelvo_desktop.config");
  EXPECT_TRUE(records[0].message.starts_with(GetParam().warning)) << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with(CONTINUES)) << records[0].message;
  // The faulty file stays as it was until the next save.
  EXPECT_EQ(read_file(file()), GetParam().bytes);
}

// Every case also carries a valid member, which must not survive the fault.
INSTANTIATE_TEST_SUITE_P(
    Table, FaultyConfigTest,
    ::testing::Values(
        FaultyFile{"Truncated", R"({"poll_interval_seconds": 30, "user_email": "a@b)", UNREADABLE},
        FaultyFile{"Empty", "", UNREADABLE},
        FaultyFile{"InvalidUtf8InString", "{\"poll_interval_seconds\": 30, \"user_email\": \"\xC3\x28\"}",
                   UNREADABLE},
        FaultyFile{"OverlongUtf8", "{\"poll_interval_seconds\": 30, \"device_name\": \"\xC0\xAF\"}",
                   UNREADABLE},
        FaultyFile{"ByteOrderMark", "\xEF\xBB\xBF{\"poll_interval_seconds\": 30}", UNREADABLE},
        FaultyFile{"TrailingGarbage", R"({"poll_interval_seconds": 30} x)", UNREADABLE},
        FaultyFile{"Comment", "{\"poll_interval_seconds\": 30 // half a minute\n}", UNREADABLE},
        FaultyFile{"IntervalAsString", R"({"poll_interval_seconds": "60", "user_email": "a@b.c"})",
                   INVALID},
        FaultyFile{"FlagIsNull", R"({"poll_interval_seconds": 30, "autostart_enabled": null})",
                   INVALID},
        FaultyFile{"FlagAsNumber", R"({"poll_interval_seconds": 30, "autostart_enabled": 1})",
                   INVALID},
        FaultyFile{"TextIsNull", R"({"poll_interval_seconds": 30, "base_url": null})", INVALID},
        FaultyFile{"TextAsNumber", R"({"poll_interval_seconds": 30, "device_name": 7})", INVALID},
        FaultyFile{"FractionalId", R"({"poll_interval_seconds": 30, "last_notification_id": 1.5})",
                   INVALID},
        FaultyFile{"WholeValuedFloat", R"({"user_email": "a@b.c", "poll_interval_seconds": 60.0})",
                   INVALID},
        FaultyFile{"IdAboveInt64", R"({"poll_interval_seconds": 30, "last_notification_id": 9223372036854775808})",
                   INVALID},
        FaultyFile{"IdBeyondUint64", R"({"poll_interval_seconds": 30, "last_notification_id": 99999999999999999999})",
                   INVALID},
        FaultyFile{"IdAsObject", R"({"poll_interval_seconds": 30, "last_notification_id": {}})",
                   INVALID},
        // 1e999 is JSON text, but no double holds it: the parser refuses the file.
        FaultyFile{"NumberBeyondDouble", R"({"poll_interval_seconds": 30, "last_notification_id": 1e999})",
                   UNREADABLE},
        FaultyFile{"TopLevelArray", R"([{"poll_interval_seconds": 30}])", INVALID},
        FaultyFile{"TopLevelString", R"("poll_interval_seconds")", INVALID},
        FaultyFile{"TopLevelNull", "null", INVALID}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, UnreadableFileWarnsAndLoadsDefaults) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  write_file(file(), R"({"poll_interval_seconds": 30})");
  fs::permissions(file(), fs::perms::none);
  log::ScopedCapture capture;
  EXPECT_EQ(AppConfig::load()->snapshot(), ConfigValues{});
  EXPECT_EQ(capture.count(log::Level::warning, UNREADABLE), 1u);
}

TEST_F(ConfigTest, ADirectoryInPlaceOfTheFileWarnsAndLoadsDefaults) {
  fs::create_directories(file());
  log::ScopedCapture capture;
  EXPECT_EQ(AppConfig::load()->snapshot(), ConfigValues{});
  EXPECT_EQ(capture.count(log::Level::warning, UNREADABLE), 1u);
}

TEST_F(ConfigTest, ParseOfBytesMatchesLoad) {
  log::ScopedCapture capture;
  EXPECT_EQ(parse(R"({"last_notification_id": 12})").last_notification_id, 12);
  EXPECT_EQ(parse("\xEF\xBB\xBF{}"), ConfigValues{});
  EXPECT_EQ(capture.count(log::Level::warning, UNREADABLE), 1u);
}

TEST_F(ConfigTest, AStaleTemporaryFileIsReusedAndRemoved) {
  write_file(temporary(), std::string(10000, 'x'));
  write_file(file(), R"({"user_email": "old@x.y"})");
  auto config = AppConfig::load();
  config->set_user_email("new@x.y");
  config->save();
  EXPECT_FALSE(fs::exists(temporary()));
  EXPECT_EQ(AppConfig::load()->user_email(), "new@x.y");
}

TEST_F(ConfigTest, AFailedSaveThrowsAndLeavesTheOldFile) {
  write_file(file(), R"({"user_email": "old@x.y"})");
  // A directory where the temporary file should go makes every step fail, also for root.
  fs::create_directories(temporary() / "blocker");
  AppConfig config;
  config.set_user_email("new@x.y");
  try {
    config.save();
    ADD_FAILURE() << "save did not fail";
  } catch (const fs::filesystem_error& e) {
    // The failure reaches the Turkish log as it is.
    EXPECT_EQ(std::string(e.what()).rfind("config.json.tmp oluşturulamadı (", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("aynı adda bir dizin var"), std::string::npos);
  }
  EXPECT_EQ(read_file(file()), R"({"user_email": "old@x.y"})");
  // The file lock was released: a later save goes through.
  fs::remove_all(temporary());
  config.save();
  EXPECT_EQ(AppConfig::load()->user_email(), "new@x.y");
}

TEST_F(ConfigTest, UpdateLastNotificationIdOnlyMovesForward) {
  ConfigValues values;
  values.last_notification_id = 7;
  AppConfig config(values);
  config.save();
  // A marker that only a rewrite removes.
  write_file(file(), R"({"last_notification_id": 7, "marker": true})");

  config.update_last_notification_id(5);
  config.update_last_notification_id(7);
  EXPECT_EQ(config.last_notification_id(), 7);
  EXPECT_EQ(read_file(file()), R"({"last_notification_id": 7, "marker": true})");

  config.update_last_notification_id(8);
  EXPECT_EQ(config.last_notification_id(), 8);
  auto saved = nlohmann::json::parse(read_file(file()));
  EXPECT_EQ(saved["last_notification_id"], 8);
  EXPECT_FALSE(saved.contains("marker"));
}

TEST_F(ConfigTest, ASaveKeepsHandEditsOfTheMembersTheProgramDoesNotChange) {
  write_file(file(), R"({"base_url": "https://eski.example", "poll_interval_seconds": 60,
                         "user_email": "ilk@x.y"})");
  auto config = AppConfig::load();
  // Edited by hand while the program runs.
  write_file(file(), R"({"base_url": "https://yeni.example", "poll_interval_seconds": 300,
                         "autostart_enabled": false, "device_name": "masa", "user_email": "el@x.y",
                         "last_notification_id": 99, "theme": "dark"})");
  log::ScopedCapture capture;
  config->update_last_notification_id(5);
  ConfigValues expected{"https://yeni.example", 300, 5, false, "masa", "el@x.y"};
  EXPECT_EQ(read_file(file()), serialize(expected, "\n")) << "the six members, in order";
  EXPECT_EQ(config->poll_interval_seconds(), 60) << "the run keeps what it read at start";

  // The e-mail is the program's once a sign-in has set it.
  config->set_user_email("yeni@x.y");
  config->save();
  expected.user_email = "yeni@x.y";
  EXPECT_EQ(read_file(file()), serialize(expected, "\n"));
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(ConfigTest, AFileUnreadableAtSaveIsWrittenFromMemoryWithOneWarning) {
  ConfigValues values;
  values.poll_interval_seconds = 120;
  AppConfig config(values);
  for (std::string_view broken : {std::string_view("{ bozuk"),
                                  std::string_view(R"({"poll_interval_seconds": "beş"})")}) {
    write_file(file(), std::string(broken));
    log::ScopedCapture capture;
    config.update_last_notification_id(config.last_notification_id() + 1);
    auto written = values;
    written.last_notification_id = config.last_notification_id();
    EXPECT_EQ(read_file(file()), serialize(written, "\n")) << broken;
    ASSERT_EQ(capture.records().size(), 1u) << broken;
    EXPECT_EQ(capture.records()[0].level, log::Level::warning);
    EXPECT_TRUE(capture.records()[0].message.starts_with("config.json kaydedilmeden önce okunamadı ("))
        << capture.records()[0].message;
  }
}

TEST_F(ConfigTest, TheLastIdStartsAgainForAnotherServiceOrigin) {
  auto origin_file = file().parent_path() / "last_notification_origin";
  write_file(file(), R"({"last_notification_id": 40})");
  auto config = AppConfig::load();

  // An earlier version's id, with no origin beside it: taken to be this origin's.
  config->bind_last_notification_id("https://eski.example");
  EXPECT_EQ(config->last_notification_id(), 40);
  EXPECT_EQ(read_file(origin_file), "https://eski.example\n");

  config->bind_last_notification_id("https://eski.example");
  EXPECT_EQ(config->last_notification_id(), 40);

  log::ScopedCapture capture;
  config->bind_last_notification_id("https://yeni.example");
  EXPECT_EQ(config->last_notification_id(), 0);
  EXPECT_EQ(nlohmann::json::parse(read_file(file()))["last_notification_id"], 0);
  EXPECT_EQ(read_file(origin_file), "https://yeni.example\n");
  EXPECT_EQ(capture.count(log::Level::info, "Bildirim sunucusu değişti"), 1u);
  config->update_last_notification_id(3);
  EXPECT_EQ(config->last_notification_id(), 3);
}

TEST_F(ConfigTest, ConcurrentSavesFromTwoRecordsLeaveAValidFile) {
  auto config = AppConfig::load();
  AppConfig other;  // a second record writing the same file
  constexpr int ROUNDS = 200;
  std::thread poll([&] {
    for (int i = 1; i <= ROUNDS; ++i) config->update_last_notification_id(i);
  });
  std::thread main([&] {
    for (int i = 1; i <= ROUNDS; ++i) {
      config->set_user_email("user" + std::to_string(i) + "@x.y");
      config->save();
      other.save();
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      if (!fs::exists(file())) continue;
      log::ScopedCapture capture;
      (void)AppConfig::load();
      EXPECT_TRUE(capture.records().empty());
    }
  });
  poll.join();
  main.join();
  reader.join();

  EXPECT_FALSE(fs::exists(temporary()));
  log::ScopedCapture capture;
  auto loaded = AppConfig::load()->snapshot();
  EXPECT_TRUE(capture.records().empty());
  // The e-mail is the first record's, the id that of whichever record saved last.
  EXPECT_EQ(loaded.user_email, config->user_email());
  EXPECT_TRUE(loaded.last_notification_id == ROUNDS || loaded.last_notification_id == 0);
}

TEST_F(ConfigTest, SavesOfOneRecordNeverWriteAnOlderSnapshotLast) {
  // A save whose snapshot predates another thread's change must not land last.
  auto config = AppConfig::load();
  constexpr int ROUNDS = 300;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 1; i <= ROUNDS; ++i) config->update_last_notification_id(i);
  });
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 1; i <= ROUNDS; ++i) {
        config->set_user_email("user" + std::to_string(t) + "-" + std::to_string(i) + "@x.y");
        config->save();
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(AppConfig::load()->snapshot(), config->snapshot());
}

TEST_F(ConfigTest, LinuxDirectoriesFollowXdg) {
  EXPECT_EQ(config_dir(), config_home() / "TrelvoDesktop");
  EXPECT_EQ(log_dir(), state_home() / "TrelvoDesktop/log");
  EXPECT_EQ(webview_data_dir(), data_home() / "TrelvoDesktop/webview_data");
  EXPECT_EQ(config_file(), config_home() / "TrelvoDesktop/config.json");
  for (auto dir : {config_dir(), log_dir(), webview_data_dir()}) EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(ConfigTest, RelativeOrEmptyXdgValuesFallBackToHome) {
  test::TempDir elsewhere;
  ScopedEnv config_env("XDG_CONFIG_HOME", "relative/config");
  ScopedEnv state_env("XDG_STATE_HOME", "");
  ScopedEnv data_env("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(config_dir(), home() / ".config/TrelvoDesktop");
  EXPECT_EQ(log_dir(), home() / ".local/state/TrelvoDesktop/log");
  EXPECT_EQ(webview_data_dir(), home() / ".local/share/TrelvoDesktop/webview_data");

  ScopedEnv absolute("XDG_CONFIG_HOME", (elsewhere.path() / "cfg").string());
  EXPECT_EQ(config_dir(), elsewhere.path() / "cfg/TrelvoDesktop");
  EXPECT_TRUE(fs::is_directory(elsewhere.path() / "cfg/TrelvoDesktop"));
}

TEST_F(ConfigTest, MacosDirectories) {
  auto macos = macos_directories(home());
  EXPECT_EQ(macos.config_dir(), home() / "Library/Application Support/TrelvoDesktop");
  EXPECT_EQ(macos.webview_data_dir(),
            home() / "Library/Application Support/TrelvoDesktop/webview_data");
  EXPECT_EQ(macos.log_dir(), home() / "Library/Logs/TrelvoDesktop");
  EXPECT_TRUE(fs::is_directory(macos.log_dir()));
}

TEST_F(ConfigTest, WindowsDirectoriesLieBelowLocalAppData) {
  auto windows = windows_directories(home() / "Local");
  auto base = home() / "Local/Trelvo/TrelvoDesktop";
  EXPECT_EQ(windows.config_dir(), base);
  EXPECT_EQ(windows.webview_data_dir(), base / "webview_data");
  EXPECT_EQ(windows.log_dir(), base / "Logs");
  EXPECT_TRUE(fs::is_directory(base / "Logs"));
}

TEST_F(ConfigTest, ADirectoryThatCannotBeCreatedThrowsBeforeAnyRead) {
  write_file(config_home(), "a file where the directory belongs");
  EXPECT_THROW(AppConfig::load(), fs::filesystem_error);
  EXPECT_THROW(AppConfig().save(), fs::filesystem_error);
}

}  // namespace
}  // namespace trelvo::config
