// The run-key back-end of the start-at-login entry, on the registry of the Wine prefix.
#include <gtest/gtest.h>

#include "support.hpp"
#include "core/autostart.hpp"
#include "core/log.hpp"
#include "support/log_capture.hpp"

namespace {

using trelvo::log::Level;
using trelvo::log::ScopedCapture;
using namespace trelvo::wintest;

const std::wstring RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class RunKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    create_key(RUN_KEY);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY.c_str(), L"TrelvoDesktop");
  }
  void TearDown() override {
    create_key(RUN_KEY);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY.c_str(), L"TrelvoDesktop");
  }
  std::optional<std::wstring> value() const { return read_string(RUN_KEY, L"TrelvoDesktop"); }
};

TEST_F(RunKeyTest, EnableQueryDisable) {
  trelvo::autostart::Autostart entry(trelvo::autostart::make_run_key_autostart(), "Windows",
                                    {"C:\\Program Files\\Trelvo\\trelvo-desktop.exe"});
  ScopedCapture capture;
  EXPECT_FALSE(entry.is_enabled());

  entry.enable();
  EXPECT_EQ(value(), L"\"C:\\Program Files\\Trelvo\\trelvo-desktop.exe\"");
  EXPECT_TRUE(entry.is_enabled());
  EXPECT_EQ(capture.count(Level::info, "Otomatik başlatma etkinleştirildi (Windows)."), 1u);

  entry.disable();
  EXPECT_EQ(value(), std::nullopt);
  EXPECT_FALSE(entry.is_enabled());
  EXPECT_EQ(capture.count(Level::info, "Otomatik başlatma devre dışı bırakıldı (Windows)."), 1u);
  EXPECT_EQ(capture.count(Level::error, ""), 0u);
}

TEST_F(RunKeyTest, TheEntryBesideTheProgramByDefaultAndAnyValueCountsAsPresent) {
  trelvo::autostart::enable();
  auto written = value();
  ASSERT_TRUE(written);
  // The entry beside the running executable, not the executable itself.
  EXPECT_EQ(*written, L"\"" + (program_dir() / L"trelvo-desktop.exe").wstring() + L"\"");

  // An older copy's path, even of another type, is still an entry.
  DWORD number = 7;
  RegSetKeyValueW(HKEY_CURRENT_USER, RUN_KEY.c_str(), L"TrelvoDesktop", REG_DWORD, &number,
                  sizeof number);
  EXPECT_TRUE(trelvo::autostart::is_enabled());
}

TEST_F(RunKeyTest, PathWithTwoSpacesInARowAndTurkishLettersIsKeptWhole) {
  const std::string path = "C:\\Users\\Çağrı  Öz\\Trelvo  Masaüstü\\trelvo-desktop.exe";
  trelvo::autostart::Autostart entry(trelvo::autostart::make_run_key_autostart(), "Windows",
                                    {path});
  entry.enable();
  EXPECT_EQ(value(),
            L"\"C:\\Users\\\u00c7a\u011fr\u0131  \u00d6z\\Trelvo  Masa\u00fcst\u00fc"
            L"\\trelvo-desktop.exe\"");
}

TEST_F(RunKeyTest, MissingValue) {
  ScopedCapture capture;
  EXPECT_FALSE(trelvo::autostart::is_enabled());
  trelvo::autostart::disable();  // nothing to delete: no failure
  EXPECT_EQ(capture.count(Level::info, "Otomatik başlatma devre dışı bırakıldı (Windows)."), 1u);
  EXPECT_EQ(capture.count(Level::error, ""), 0u);
}

TEST_F(RunKeyTest, MissingKey) {
  delete_tree(RUN_KEY);
  ScopedCapture capture;
  EXPECT_FALSE(trelvo::autostart::is_enabled());
  EXPECT_EQ(capture.records().size(), 0u);  // a missing key is no failure for the query

  trelvo::autostart::enable();  // the key is not created
  EXPECT_EQ(capture.count(Level::error, "Otomatik başlatma etkinleştirilemedi."), 1u);
  EXPECT_EQ(capture.count(Level::info, "etkinleştirildi"), 0u);
  EXPECT_FALSE(key_exists(RUN_KEY));

  trelvo::autostart::disable();
  EXPECT_EQ(capture.count(Level::info, "Otomatik başlatma devre dışı bırakıldı (Windows)."), 1u);
  EXPECT_EQ(capture.count(Level::error, "devre dışı bırakılamadı"), 0u);
}

}  // namespace
