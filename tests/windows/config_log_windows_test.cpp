// The configuration file and the log on Windows: the known local application-data folder,
// CR LF line ends, the replacing rename, and log rotation with wide paths; and the threads
// that nobody waits for.
#include <gtest/gtest.h>

#include <shlobj.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "support.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/platform_backend.hpp"
#include "core/resources.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trelvo::wintest;
using trelvo::config::AppConfig;
using trelvo::config::ConfigValues;

fs::path known_local_app_data() {
  wchar_t* raw = nullptr;
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw), S_OK);
  fs::path path(raw);
  CoTaskMemFree(raw);
  return path;
}

class ConfigWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  static void clean() {
    std::error_code ignored;
    fs::remove_all(known_local_app_data() / L"Trelvo", ignored);
  }
  static fs::path app_dir() { return known_local_app_data() / L"Trelvo" / L"TrelvoDesktop"; }
};

TEST_F(ConfigWindowsTest, DirectoriesLieInTheKnownLocalAppDataFolder) {
  // The known folder decides, not a variable that anyone can set.
  ScopedEnv elsewhere(L"LOCALAPPDATA", L"C:\\elsewhere");
  EXPECT_EQ(trelvo::config::config_dir(), app_dir());
  EXPECT_EQ(trelvo::config::log_dir(), app_dir() / L"Logs");
  EXPECT_EQ(trelvo::config::webview_data_dir(), app_dir() / L"webview_data");
  EXPECT_EQ(trelvo::config::config_file(), app_dir() / L"config.json");
  EXPECT_TRUE(fs::is_directory(app_dir() / L"Logs"));
  EXPECT_FALSE(fs::exists(L"C:\\elsewhere"));
}

TEST(ResourcesWindows, WindowIconIsTheIco) {
  EXPECT_EQ(trelvo::resources::webview_icon_path(), trelvo::resources::assets_dir() / "icon.ico");
}

TEST_F(ConfigWindowsTest, SavedDefaultsHaveTheExactBytesWithCarriageReturns) {
  AppConfig().save();
  EXPECT_EQ(read_file(app_dir() / L"config.json"),
            "{\r\n"
            "  \"base_url\": \"" + trelvo::config::default_base_url() + "\",\r\n"
            "  \"poll_interval_seconds\": 60,\r\n"
            "  \"last_notification_id\": 0,\r\n"
            "  \"autostart_enabled\": true,\r\n"
            "  \"device_name\": \"\",\r\n"
            "  \"user_email\": \"\"\r\n"
            "}");
  EXPECT_FALSE(fs::exists(app_dir() / L"config.json.tmp"));
}

TEST_F(ConfigWindowsTest, SaveReplacesTheExistingFileAndLoadReadsItBack) {
  AppConfig().save();
  ConfigValues values;
  values.last_notification_id = 42;
  AppConfig config(values);
  values.user_email = "ayşe@örnek.com";
  config.set_user_email(values.user_email);
  config.save();  // the rename onto an existing config.json must replace it
  config.update_last_notification_id(43);
  auto loaded = AppConfig::load();
  values.last_notification_id = 43;
  EXPECT_EQ(loaded->snapshot(), values);
  EXPECT_FALSE(fs::exists(app_dir() / L"config.json.tmp"));
}

class LogWindowsTest : public ::testing::Test {
 protected:
  TempDir dir{L"trelvo g\u00fcnl\u00fck"};
  fs::path log_file() const { return dir.path() / L"trelvo-desktop.log"; }
  fs::path numbered(int n) const { return log_file().wstring() + L"." + std::to_wstring(n); }
};

TEST_F(LogWindowsTest, RecordsEndInCarriageReturnLineFeed) {
  trelvo::log::setup_logging_in(dir.path(), false);
  trelvo::log::Logger("trelvo_desktop.test").info("Merhaba dünya");
  trelvo::log::reset_logging();
  std::string bytes = read_file(log_file());
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_TRUE(bytes.ends_with("Merhaba dünya\r\n")) << bytes;
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 1);
}

TEST_F(LogWindowsTest, RotationKeepsThreeOldFiles) {
  trelvo::log::RotatingFileWriter writer(log_file(), 10);
  for (const char* record : {"first\r\n", "second\r\n", "third\r\n", "fourth\r\n", "fifth\r\n"})
    writer.write(record);
  EXPECT_EQ(read_file(log_file()), "fifth\r\n");
  EXPECT_EQ(read_file(numbered(1)), "fourth\r\n");
  EXPECT_EQ(read_file(numbered(2)), "third\r\n");
  EXPECT_EQ(read_file(numbered(3)), "second\r\n");
  EXPECT_FALSE(fs::exists(numbered(4)));
}

TEST_F(LogWindowsTest, RotationWhileAnotherWriterHoldsTheFile) {
  // A second instance in the middle of its append holds the file through the same open call.
  trelvo::log::RotatingFileWriter writer(log_file(), 100);
  writer.write(std::string(60, 'a'));
  std::FILE* other = trelvo::platform::backend::open_append(log_file());
  ASSERT_NE(other, nullptr);
  writer.write(std::string(50, 'b'));  // rotates: the held file is renamed to .1
  std::fclose(other);
  EXPECT_EQ(read_file(numbered(1)), std::string(60, 'a'));
  EXPECT_EQ(read_file(log_file()), std::string(50, 'b'));
}

// Every work started runs, however soon the one before it ended: detached at once, the thread
// library's own threads lost about one work in 10,000 here, so many short ones are started.
TEST(DetachedThreadsWindows, EveryStartedWorkRuns) {
  constexpr int COUNT = 20000;
  struct Count {
    std::mutex mutex;
    std::condition_variable changed;
    int ran = 0;
  };
  auto count = std::make_shared<Count>();  // a work that runs late finds it still there
  for (int i = 0; i < COUNT; ++i)
    trelvo::platform::start_detached([count] {
      std::lock_guard lock(count->mutex);
      ++count->ran;
      count->changed.notify_all();
    });
  std::unique_lock lock(count->mutex);
  EXPECT_TRUE(count->changed.wait_for(lock, std::chrono::minutes(2),
                                      [&] { return count->ran == COUNT; }))
      << count->ran << " of " << COUNT;
}

}  // namespace
